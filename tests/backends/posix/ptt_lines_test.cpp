// SPDX-License-Identifier: GPL-3.0-or-later
// The keying lines an operator names with --ptt-lines, and what a wrong list
// tells them.
#include "backends/posix/ptt_lines.h"

#include <gtest/gtest.h>

namespace quarn {
namespace {

using namespace platform;

constexpr LineUse NO = LineUse::Unused;
constexpr LineUse KEYED = LineUse::Keyed;
constexpr LineUse INVERTED = LineUse::Inverted;

// Two lists also come in reverse order, "rts,dtr" and "-rts,dtr": both must parse to the same
// choice as "dtr,rts" and "dtr,-rts", and text() must name dtr before rts whatever the operator
// typed.
TEST(PttLines, AListNamesEachLineAtMostOnceWithItsSense) {
    const struct {
        const char* list;
        LineUse dtr, rts;
        const char* text;  // as the log names the choice
    } cases[] = {
        {"dtr,rts", KEYED, KEYED, "dtr,rts"},
        {"rts,dtr", KEYED, KEYED, "dtr,rts"},
        {"dtr", KEYED, NO, "dtr"},
        {"rts", NO, KEYED, "rts"},
        {"-rts", NO, INVERTED, "-rts"},
        {"-dtr", INVERTED, NO, "-dtr"},
        {"dtr,-rts", KEYED, INVERTED, "dtr,-rts"},
        {"-rts,dtr", KEYED, INVERTED, "dtr,-rts"},
        {"-dtr,-rts", INVERTED, INVERTED, "-dtr,-rts"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list);
        const ParsedPttLines parsed = parsePttLines(c.list);
        EXPECT_EQ(parsed.error, "");
        EXPECT_EQ(parsed.lines.dtr, c.dtr);
        EXPECT_EQ(parsed.lines.rts, c.rts);
        EXPECT_EQ(parsed.lines.text(), c.text);
    }
    // A default-constructed PttLines has to equal the parsed "dtr,rts", so code that never parses
    // a list keys both lines with their plain sense.
    EXPECT_EQ(parsePttLines("dtr,rts").lines, PttLines{}) << "the default is today's";
}

// The message quotes the faulty entry, not the whole list: "rts,cts" names "cts", and "dtr," names
// the empty entry after its comma. Only a comma separates, so "dtr;rts" is one unknown entry.
// Repeats are counted by line and not by sense, which is why "rts,-rts" fails.
TEST(PttLines, AWrongListIsOneLineForTheOperatorAndKeysNothing) {
    const struct {
        const char* list;
        const char* error;
    } cases[] = {
        {"", "--ptt-lines: the list names no line: give dtr, rts, -dtr or -rts"},
        {"xyz", "--ptt-lines: \"xyz\" is not dtr, rts, -dtr or -rts"},
        {"DTR", "--ptt-lines: \"DTR\" is not dtr, rts, -dtr or -rts"},
        {" dtr", "--ptt-lines: \" dtr\" is not dtr, rts, -dtr or -rts"},
        {"dtr rts", "--ptt-lines: \"dtr rts\" is not dtr, rts, -dtr or -rts"},
        {"dtr;rts", "--ptt-lines: \"dtr;rts\" is not dtr, rts, -dtr or -rts"},
        {"--dtr", "--ptt-lines: \"--dtr\" is not dtr, rts, -dtr or -rts"},
        {"-", "--ptt-lines: \"-\" is not dtr, rts, -dtr or -rts"},
        {"dtr,", "--ptt-lines: \"\" is not dtr, rts, -dtr or -rts"},
        {",rts", "--ptt-lines: \"\" is not dtr, rts, -dtr or -rts"},
        {"rts,cts", "--ptt-lines: \"cts\" is not dtr, rts, -dtr or -rts"},
        {"dtr,dtr", "--ptt-lines: \"dtr\" names dtr a second time: each line at most once"},
        {"rts,-rts", "--ptt-lines: \"-rts\" names rts a second time: each line at most once"},
        {"-dtr,rts,dtr", "--ptt-lines: \"dtr\" names dtr a second time: each line at most once"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list);
        const ParsedPttLines parsed = parsePttLines(c.list);
        EXPECT_EQ(parsed.error, c.error);
        // Entries accepted before the error have to be dropped too: "-dtr,rts,dtr" fails at its
        // third entry, and the two already read may not stay in use.
        EXPECT_EQ(parsed.lines.chosen(), 0) << "no line in use";
    }
}

// The physical lines the transmitter sees for the program's logical ones,
// and the idle action the guard and the crash handler take.
TEST(PttLines, EachLineMapsAsWiredAndIdleIsThePatternWithNothingKeyed) {
    constexpr int D = TIOCM_DTR;
    constexpr int R = TIOCM_RTS;
    const struct {
        const char* list;
        int idle, keyed;   // physical
        int onlyDtrKeyed;  // physical, with the program's DTR on and RTS off
        int clear, set;    // the idle action
    } cases[] = {
        {"dtr,rts", 0, D | R, D, D | R, 0}, {"rts", 0, R, 0, D | R, 0},
        {"dtr", 0, D, D, D | R, 0},         {"-rts", R, 0, R, D, R},
        {"dtr,-rts", R, D, D | R, D, R},    {"-dtr,-rts", D | R, 0, R, 0, D | R},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list);
        const PttLines lines = parsePttLines(c.list).lines;
        // Traced for "dtr,-rts": RTS is inverted, so at rest it is high and DTR low (R); keyed,
        // DTR rises and RTS falls (D); with only the program's DTR on, RTS keeps its high rest
        // level (D | R).
        EXPECT_EQ(lines.idle(), c.idle);
        EXPECT_EQ(lines.keyed(), c.keyed);
        EXPECT_EQ(lines.physical(D), c.onlyDtrKeyed);
        const IdleAction idle = lines.idleAction();
        EXPECT_EQ(idle.kind, IdleAction::Kind::Lines);
        // The two masks split D | R between them: set is the idle pattern and clear is the rest.
        // An unused line lands in clear, as DTR does for "-rts" (clear D, set R).
        EXPECT_EQ(idle.clearLines, c.clear);
        EXPECT_EQ(idle.setLines, c.set);
        // For "rts" the logical D becomes physical 0, so the level alone cannot give it back;
        // logical() needs the last logical value as its second argument.
        for (const int logical : {0, D, R, D | R}) {
            // An unused line reads back as the program last set it.
            EXPECT_EQ(lines.logical(lines.physical(logical), logical), logical) << logical;
        }
    }
}

}  // namespace
}  // namespace quarn
