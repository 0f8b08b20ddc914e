// The keying lines on this machine's own UART, read back with TIOCMGET from
// a descriptor of the test's own. Skipped, with the reason, where the machine
// has none.
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <array>
#include <cstring>

#include "serial_machine.h"

namespace quarn {
namespace {

using namespace platform;
using quarn::testing::ProgramWithPorts;
using quarn::testing::TempDir;

constexpr const char* UART = "/dev/ttyS0";

class Uart : public ::testing::Test {
protected:
    void SetUp() override {
        std::ifstream type("/sys/class/tty/ttyS0/type");
        int kind = 0;
        if (!(type >> kind) || kind == 0) {
            GTEST_SKIP() << "this machine has no UART at " << UART;
        }
        // Opened first and kept open: every open of a terminal raises its
        // lines, so the observer must not open it after the program has set them.
        observer_ = ::open(UART, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (observer_ < 0) {
            GTEST_SKIP() << "cannot open " << UART << ": " << std::strerror(errno);
        }
        if (PosixSerialPorts().deviceFor("COM1") != std::filesystem::path(UART)) {
            GTEST_SKIP() << "COM1 is not " << UART << " on this machine";
        }
        program_ = std::make_unique<ProgramWithPorts>(std::make_unique<PosixSerialPorts>(
            std::make_unique<SerialApi>(), "/", std::vector<std::filesystem::path>{locks_.root()}));
        program_->sim.files.addFile(
            "/s/id.wav", quarn::testing::waveBytes("RIFF", 1, 1, 8000, 16, 16000, 16000));
        program_->start();
    }
    void TearDown() override {
        program_.reset();
        if (observer_ >= 0) {
            ::close(observer_);
        }
    }
    // DTR and RTS as the transmitter sees them.
    std::pair<bool, bool> lines() const {
        int bits = 0;
        EXPECT_EQ(::ioctl(observer_, TIOCMGET, &bits), 0);
        return {(bits & TIOCM_DTR) != 0, (bits & TIOCM_RTS) != 0};
    }
    void transmit() {
        program_->sim.windows.type(IDC_WAV_PATH, "/s/id.wav");
        program_->sim.windows.type(IDC_INTERVAL, "5");
        program_->sim.windows.click(IDC_START);
    }

    TempDir locks_;
    int observer_ = -1;
    std::unique_ptr<ProgramWithPorts> program_;
};

using Lines = std::pair<bool, bool>;

TEST_F(Uart, SetComportLeavesBothLinesDeassertedEveryTime) {
    ::ioctl(observer_, TIOCMBIS, std::array<int, 1>{TIOCM_DTR | TIOCM_RTS}.data());
    ASSERT_EQ(lines(), Lines(true, true));
    program_->setPort("1");
    EXPECT_EQ(lines(), Lines(false, false));
    program_->setPort("1");  // again: the program closes its own handle first
    EXPECT_EQ(lines(), Lines(false, false));
    EXPECT_TRUE(program_->sim.windows.boxesShown().empty());
}

TEST_F(Uart, TransmissionKeysBothLinesAndItsEndOrStopUnkeys) {
    program_->setPort("1");
    transmit();
    EXPECT_EQ(lines(), Lines(true, true));
    program_->sim.windows.advance(std::chrono::milliseconds(1500));  // the 1 s file ends
    EXPECT_EQ(program_->sim.windows.controlText(IDC_STATE), "IDLE");
    EXPECT_EQ(lines(), Lines(false, false));
    program_->sim.windows.advance(std::chrono::milliseconds(3500));  // the next interval
    EXPECT_EQ(lines(), Lines(true, true));
    program_->sim.windows.click(IDC_STOP);
    EXPECT_EQ(lines(), Lines(false, false));
}

TEST_F(Uart, EndingTheProgramWhileKeyedLeavesBothDeasserted) {
    program_->setPort("1");
    transmit();
    ASSERT_EQ(lines(), Lines(true, true));
    program_->sim.windows.requestClose();
    EXPECT_TRUE(program_->sim.windows.programFinished());
    EXPECT_EQ(lines(), Lines(false, false));
}

TEST_F(Uart, SetComportDuringATransmissionUnkeysTheRestOfIt) {
    program_->setPort("1");
    transmit();
    ASSERT_EQ(lines(), Lines(true, true));
    program_->setPort("1");
    EXPECT_EQ(lines(), Lines(false, false));
    EXPECT_EQ(program_->sim.windows.controlText(IDC_STATE), "TRANSMITTING");
    program_->sim.windows.advance(std::chrono::milliseconds(1500));
    EXPECT_EQ(program_->sim.waveOutput.playedBytes().size(), 16000u) << "the audio went on";
    EXPECT_EQ(lines(), Lines(false, false));
}

}  // namespace
}  // namespace quarn
