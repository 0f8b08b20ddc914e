#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The keying options on the real program.
# Serial lines: for each --ptt-lines choice, with --port 1 on /dev/ttyS0 (its
# lines read from /proc/tty/driver/serial[_8250], the port never opened by the
# test), DTR and RTS between transmissions, while keyed, after Stop pressed
# mid-transmission and Cancel then (in the window under Xvfb, from the
# keyboard), after SIGTERM mid-transmission (the message ends, exit code 0)
# and after SIGKILL while keyed (the guard takes over), headless. One table of
# expected states drives the checks: idle, every line deasserted but an
# inverted one; keyed, a named line in its keyed state, an unnamed one
# deasserted; after every end, idle.
# rigctld: --ptt rigctld:127.0.0.1:PORT against hamlib's dummy rig on a free
# port, its key read back with "t" every 50 ms (rig_ptt_watch.py): the key
# follows each transmission; the daemon killed mid-transmission fails that
# one and, started again, keys the next; stopped, it ends the transmission
# within 2.5 s, whose line claims no unkey that was not answered, and,
# continued, the key goes down and the next one keys; the program killed
# while keyed leaves the key down within 1 s (its guard's "T 0").
# Run it under flock /tmp/quarn-uart.lock: the UART is shared.
# Exit code 77 (skipped) without the UART or without rigctld, once the
# other has passed.
set -uo pipefail
program=${1:?usage: ptt_e2e.sh PROGRAM}
here=$(dirname "$0")
source "$here/session.sh"
work=$session_work
failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}
ok() { echo "ok: $*"; }
format="rate=8000 channels=1 format=s16le"
# 0.9 s: the interval of 2 s is the shortest the window takes for it.
seconds=0.9 interval=2 whole_bytes=14400

guards() { session_guards; }
# Waits up to 3 s for this run's guards to be gone (each holds its port).
wait_guards_gone() {
  local _
  for _ in $(seq 60); do [ -z "$(guards)" ] && return 0; sleep 0.05; done
  return 1
}
# What begins each transmission's line in the log.
sent=" transmission [0-9]"
# Waits up to SECONDS for FILE to hold COUNT lines matching PATTERN.
wait_lines_in() {  # FILE PATTERN COUNT SECONDS
  local _
  for _ in $(seq $(($4 * 20))); do
    [ "$(grep -c -- "$2" "$1" 2>/dev/null)" -ge "$3" ] && return 0
    sleep 0.05
  done
  return 1
}

# --- Serial lines ------------------------------------------------------------

# --ptt-lines choice, then DTR and RTS (1 asserted) idle and keyed.
ptt_line_choices=(
  "dtr,rts  00 11"
  "rts      00 01"
  "dtr      00 10"
  "-rts     01 00"
  "dtr,-rts 01 10"
)
# The moments measured, in the table's order, and which state each wants.
moments=(idle keyed stop cancel at_term term at_kill kill)
declare -A wants=([idle]=idle [keyed]=keyed [stop]=idle [cancel]=idle [at_term]=keyed
  [term]=idle [at_kill]=keyed [kill]=idle)
declare -A moment_names=([idle]="between transmissions" [keyed]="while keyed"
  [stop]="after Stop" [cancel]="after Cancel" [at_term]="at SIGTERM" [term]="after SIGTERM"
  [at_kill]="at SIGKILL" [kill]="after SIGKILL")
declare -A measured

# ttyS0's DTR and RTS as two digits, 1 asserted.
uart_lines() { session_uart_lines ""; }

# The window, started by its command line: the lines between the first two
# transmissions, then 0.3 s into the second (from their first change), then
# 0.3 s after Stop (space: Stop has the focus while transmitting) and after
# Cancel (three Tabs from Start, which has it once idle: the interval box,
# "Set comport", Cancel).
window_run() {  # CHOICE
  local choice=$1 log=$work/window-$1.log app window idle _ status line
  "$program" --file "$wave" --port 1 --ptt-lines "$choice" --interval "$interval" --start \
    >"$work/out" 2>"$log" &
  app=$!
  session_pids+=("$app")
  window=$(session_wait_window "QUARN sender")
  if [ -z "$window" ]; then
    fail "--ptt-lines $choice: no window"
    kill "$app"
    return
  fi
  if ! wait_lines_in "$log" "$sent" 1 5; then
    fail "--ptt-lines $choice: no transmission; the program said: $(cat "$log")"
    kill "$app"
    return
  fi
  # Focused now, between transmissions: the press below must come within
  # the 0.6 s left of the next one after the lines are read.
  xdotool windowfocus --sync "$window" 2>/dev/null
  sleep 0.4
  idle=$(uart_lines)
  measured[$choice,idle]=$idle
  for _ in $(seq 100); do [ "$(uart_lines)" != "$idle" ] && break; sleep 0.02; done
  sleep 0.3
  measured[$choice,keyed]=$(uart_lines)
  xdotool key space
  sleep 0.3
  measured[$choice,stop]=$(uart_lines)
  xdotool key --delay 30 Tab Tab Tab space
  session_wait_exit status "$app" 5
  sleep 0.2
  measured[$choice,cancel]=$(uart_lines)
  [ "$status" = 0 ] || fail "--ptt-lines $choice: Cancel: exit code $status"
  [ "$status" = none ] && kill "$app"
  # Stop came mid-transmission: the second one is cut short.
  line=$(grep "$sent" "$log" | sed -n 2p)
  case "$line" in
    *"bytes played, keyed "*"; cut short: "*) ;;
    *) fail "--ptt-lines $choice: Stop did not cut the second transmission: ${line:-none}" ;;
  esac
  wait_guards_gone || fail "--ptt-lines $choice: the guard outlived Cancel: $(guards)"
}

# Headless, SIGNAL (TERM or KILL) 0.3 s into the first transmission, from
# the lines' first change (the lines stand idle from the run before).
signal_run() {  # CHOICE SIGNAL
  local choice=$1 signal=$2 log=$work/$2-$1.log app status line key before _
  key=${signal,,}
  before=$(uart_lines)
  "$program" --headless --file "$wave" --port 1 --ptt-lines "$choice" --interval "$interval" \
    --start >"$work/out" 2>"$log" &
  app=$!
  session_pids+=("$app")
  for _ in $(seq 150); do [ "$(uart_lines)" != "$before" ] && break; sleep 0.02; done
  sleep 0.3
  measured[$choice,at_$key]=$(uart_lines)
  kill -"$signal" "$app"
  session_wait_exit status "$app" 5 2>/dev/null
  [ "$status" = none ] && kill -KILL "$app"
  wait_guards_gone || fail "--ptt-lines $choice: SIG$signal: the guard still runs: $(guards)"
  measured[$choice,$key]=$(uart_lines)
  if [ "$signal" = TERM ]; then
    [ "$status" = 0 ] || fail "--ptt-lines $choice: SIGTERM: exit code $status"
    line=$(grep "$sent" "$log" | head -n 1)
    case "$line" in
      *", $whole_bytes bytes played, keyed "*) [[ $line == *"cut short"* ]] &&
        fail "--ptt-lines $choice: SIGTERM cut the message: $line" ;;
      *) fail "--ptt-lines $choice: SIGTERM: the message did not end whole: ${line:-none}" ;;
    esac
  fi
}

# An inverted line stays asserted after its last run (it is that choice's
# idle, and the port is left without HUPCL): the port is opened and closed
# once more with the default choice, so that the tests after this one find
# both lines down and HUPCL set, as a port the program never used with -rts.
restore_port() {
  local app status _
  "$program" --headless --port 1 >/dev/null 2>"$work/restore.log" &
  app=$!
  session_pids+=("$app")
  for _ in $(seq 100); do [ "$(uart_lines)" = "00" ] && break; sleep 0.05; done
  kill -TERM "$app"
  session_wait_exit status "$app" 5 2>/dev/null
  [ "$status" = none ] && kill -KILL "$app"
  wait_guards_gone
  [ "$(uart_lines)" = "00" ] || fail "the port was not left with both lines down: $(uart_lines)"
}

serial_lines_section() {
  local row choice idle keyed moment want got differing=() shown=() log
  echo "--- serial lines on $session_uart (--port 1 --ptt-lines CHOICE)"
  for row in "${ptt_line_choices[@]}"; do
    read -r choice idle keyed <<<"$row"
    window_run "$choice"
    signal_run "$choice" TERM
    signal_run "$choice" KILL
  done
  restore_port
  echo "DTR RTS as read from $session_uart_proc (1 asserted); expected in brackets where it differs"
  echo "(idle: between transmissions; keyed: 0.3 s into one; stop, cancel: after the press;"
  echo " at_term, at_kill: just before the signal; term, kill: once the program and its guard are gone)"
  printf '%-9s' "choice"
  for moment in "${moments[@]}"; do printf ' %-9s' "$moment"; done
  echo
  for row in "${ptt_line_choices[@]}"; do
    read -r choice idle keyed <<<"$row"
    printf '%-9s' "$choice"
    for moment in "${moments[@]}"; do
      want=$idle
      [ "${wants[$moment]}" = keyed ] && want=$keyed
      got=${measured[$choice,$moment]:-none}
      if [ "$got" = "$want" ]; then
        printf ' %-9s' "$got"
      else
        printf ' %-9s' "${got}[$want]"
        differing+=("--ptt-lines $choice, ${moment_names[$moment]}: DTR RTS $got, expected $want")
        [[ " ${shown[*]} " == *" $choice "* ]] || shown+=("$choice")
      fi
    done
    echo
  done
  for got in "${differing[@]}"; do fail "$got"; done
  for choice in "${shown[@]}"; do
    for log in "$work/window-$choice.log" "$work/TERM-$choice.log" "$work/KILL-$choice.log"; do
      echo "--- $(basename "$log"):"
      cat "$log"
    done
  done
  [ "${#differing[@]}" = 0 ] && ok "every line in its expected state at every moment"
}

# --- rigctld -------------------------------------------------------------------

rig_port="" rig_pid=""
# hamlib's dummy rig, keyed by its own command (-P RIG; without it, T and t
# are refused), on rig_port.
rig_start() {
  rigctld -m 1 -P RIG -T 127.0.0.1 -t "$rig_port" >>"$work/rigctld.log" 2>&1 &
  rig_pid=$!
  session_pids+=("$rig_pid")
}
# The key as the watcher read it last.
rig_ptt() { tail -n 1 "$work/ptt.log" 2>/dev/null | awk '{ print $2 }'; }
# Waits up to SECONDS for the key to read STATE.
wait_ptt() {  # STATE SECONDS
  local _
  for _ in $(seq $(($2 * 50))); do [ "$(rig_ptt)" = "$1" ] && return 0; sleep 0.02; done
  return 1
}
now_us() { date +%s%6N; }

rigctld_section() {
  local log=$work/rig.log app status watcher line
  local killed_at restarted_at stopped_at continued_at program_killed_at
  echo "--- rigctld (--ptt rigctld:127.0.0.1:PORT, hamlib's dummy rig)"
  rig_port=$(/usr/bin/python3 -c 'import socket
s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  rig_start
  /usr/bin/python3 "$here/rig_ptt_watch.py" 127.0.0.1 "$rig_port" "$work/ptt.log" &
  watcher=$!
  session_pids+=("$watcher")
  wait_ptt 0 5 || { fail "rigctld: the dummy rig's key does not read 0: $(rig_ptt)"; return; }

  "$program" --headless --ptt "rigctld:127.0.0.1:$rig_port" --file "$wave" \
    --interval "$interval" --start >"$work/out" 2>"$log" &
  app=$!
  session_pids+=("$app")
  # Two transmissions as they come; the third loses the daemon mid-way,
  # which is started again at once.
  wait_lines_in "$log" "$sent" 2 8 || fail "rigctld: not two transmissions"
  wait_ptt 1 3 || fail "rigctld: the third transmission did not key"
  sleep 0.3
  killed_at=$(now_us)
  kill -KILL "$rig_pid"
  wait "$rig_pid" 2>/dev/null
  wait_lines_in "$log" "$sent" 3 4 || fail "rigctld: no line for the transmission it was killed in"
  restarted_at=$(now_us)
  rig_start
  wait_ptt 0 5 || fail "rigctld: started again, the key does not read 0: $(rig_ptt)"
  # The fifth meets a stopped daemon, continued once that one has ended.
  wait_lines_in "$log" "$sent" 4 5 || fail "rigctld: no transmission after the restart"
  wait_ptt 1 3 || fail "rigctld: the fifth transmission did not key"
  sleep 0.3
  stopped_at=$(now_us)
  kill -STOP "$rig_pid"
  wait_lines_in "$log" "$sent" 5 4 || fail "rigctld: no line for the transmission it was stopped in"
  continued_at=$(now_us)
  kill -CONT "$rig_pid"
  # One begun while it was still stopped may fail (not keyed, or cut short
  # when the daemon takes the T 0 it was told while it stood after that
  # one's T 1): then the one after.
  wait_lines_in "$log" "$sent" 6 5 || fail "rigctld: no transmission after SIGCONT"
  line=$(grep "$sent" "$log" | sed -n 6p)
  [[ $line == *"not keyed"* || $line == *"cut short"* ]] && wait_lines_in "$log" "$sent" 7 4
  sleep 0.3
  kill -TERM "$app"
  session_wait_exit status "$app" 5
  if [ "$status" = 0 ]; then
    ok "rigctld: SIGTERM after it all ended the program with exit code 0"
  else
    fail "rigctld: SIGTERM after it all: exit code $status"
  fi
  [ "$status" = none ] && kill -KILL "$app"
  wait_guards_gone || fail "rigctld: a guard outlived the program: $(guards)"

  # Killed while keyed: the guard's "T 0".
  "$program" --headless --ptt "rigctld:127.0.0.1:$rig_port" --file "$wave" \
    --interval "$interval" --start >"$work/out" 2>"$work/rig-killed.log" &
  app=$!
  session_pids+=("$app")
  wait_ptt 1 5 || fail "rigctld: the program to be killed did not key"
  sleep 0.3
  program_killed_at=$(now_us)
  kill -KILL "$app"
  session_wait_exit status "$app" 5 2>/dev/null
  wait_ptt 0 3
  wait_guards_gone || fail "rigctld: the guard outlived the killed program: $(guards)"
  kill "$watcher"
  wait "$watcher" 2>/dev/null

  /usr/bin/python3 - "$log" "$work/ptt.log" "$killed_at" "$restarted_at" "$stopped_at" \
    "$continued_at" "$program_killed_at" "$whole_bytes" <<'PY' ||
import datetime, re, sys
log, ptt_log = sys.argv[1:3]
killed_at, restarted_at, stopped_at, continued_at, program_killed_at, whole = map(int, sys.argv[3:9])
failures = 0
def check(good, what):
    global failures
    print(("ok: " if good else "FAILED: ") + what)
    failures += 0 if good else 1

def us(date, clock):
    moment = datetime.datetime.strptime(date + " " + clock, "%Y-%m-%d %H:%M:%S.%f")
    return round(moment.timestamp() * 1e6)

def clock(t):
    return datetime.datetime.fromtimestamp(t / 1e6).strftime("%H:%M:%S.%f")[:-3]

def ms(t):
    return "%+d ms" % round(t / 1000)

# Each transmission's line: logged at, began, keyed and unkeyed (None when
# not keyed), bytes played, the rest; times in realtime microseconds.
line_pattern = re.compile(r"^quarn-sender: (\S+) (\S+) (.*)$")
sent_pattern = re.compile(r"^transmission (\S+) (\S+): .*?, (\d+) bytes played, (.*)$")
lines, sent = [], []
for text in open(log).read().splitlines():
    m = line_pattern.match(text)
    if not m:
        continue
    logged = us(m[1], m[2])
    lines.append((logged, m[3]))
    t = sent_pattern.match(m[3])
    if not t:
        continue
    began = us(t[1], t[2])
    keyed = unkeyed = None
    # "keyed T, unkeyed T", or "keyed T, the unkey at T failed (...)".
    k = re.match(r"keyed (\S+), (?:unkeyed|the unkey at) ([0-9:.]+)", t[4])
    if k:
        day = 86400 * 10**6
        keyed, unkeyed = us(t[1], k[1]), us(t[1], k[2])
        keyed += day if keyed < began - 1000 else 0
        unkeyed += day if unkeyed < keyed else 0
    sent.append(dict(logged=logged, began=began, keyed=keyed, unkeyed=unkeyed,
                     size=int(t[3]), rest=t[4]))
for n, s in enumerate(sent):
    s["next"] = sent[n + 1]["began"] if n + 1 < len(sent) else s["logged"] + 500000

# The key as read back: (answered, state, asked). The daemon told the key as
# it stood at some moment between the question and its answer. The program's
# own times order the rest: it asks for the key only after a transmission
# began, and logs it keyed (or unkeyed) only once the daemon has answered.
reads = [(int(a), state, int(q)) for a, state, q in (l.split() for l in open(ptt_log))]
# The spans in which it read 1, by the answers: (from, until, what it read then).
ones, up = [], None
for t, state, _ in reads + [(1 << 62, "nothing", 1 << 62)]:
    if state == "1" and up is None:
        up = t
    elif state != "1" and up is not None:
        ones.append((up, t, state))
        up = None

def first_asked_at(moment):
    """The first answer to a question asked once the log's MOMENT had passed:
    the log gives whole milliseconds, cut down, so from the millisecond after."""
    return next((r for r in reads if r[2] >= moment + 1000), None)

def spans_in(s):
    """The spans of 1 while transmission S ran: from its beginning to the
    answer to the first question asked once it was unkeyed (or had ended)."""
    end = first_asked_at(s["unkeyed"] if s["keyed"] is not None else s["logged"])
    end = end[0] if end else 1 << 62
    return [span for span in ones if span[0] <= end and span[1] > s["began"]]

def failed(s):
    return "cut short" in s["rest"] or s["rest"].startswith("not keyed")

def index_at(moment):
    """The transmission under way at MOMENT."""
    for n, s in enumerate(sent):
        if s["began"] <= moment <= s["logged"]:
            return n
    return None

def first_after(moment):
    """The first transmission that began after MOMENT; one begun before that failed, the next."""
    for n, s in enumerate(sent):
        if s["began"] >= moment or (s["logged"] > moment and not failed(s)):
            return n
    return None

killed, stopped = index_at(killed_at), index_at(stopped_at)
restarted, continued = first_after(restarted_at), first_after(continued_at)
what = {killed: "rigctld killed in it", restarted: "after its restart",
        stopped: "rigctld stopped in it", continued: "after SIGCONT"}
if stopped is not None and continued is not None and continued > stopped + 1:
    what[stopped + 1] = "the next, it failing"
print("n  %-21s %-27s %-21s %s" % ("", "log: keyed, unkeyed", "key read 1, 0 again", "log: bytes played, ..."))
for n, s in enumerate(sent):
    spans = spans_in(s)
    if s["keyed"] is not None:
        times = "%s, %s" % (clock(s["keyed"]), clock(s["unkeyed"]))
        read = "; ".join("%s, %s%s" % (ms(a - s["keyed"]), "" if then == "0" else then + " ",
                                       ms(b - s["unkeyed"])) for a, b, then in spans)
    else:
        times = "not keyed"
        read = "; ".join("%s, %s %s" % (clock(a), then, clock(b)) for a, b, then in spans)
    print("%-2d %-21s %-27s %-21s %d, %s" % (n + 1, what.get(n, "as it comes"), times,
                                           read or "never 1", s["size"], s["rest"]))
print("(when the key read 1, and 0 again, from the log's keyed and unkeyed times)")

def follows(n, label, up_before=False):
    """Transmission N keyed whole, and the key with it: down when it began
    (unless UP_BEFORE: the daemon still said 1 from before, and its 1 then
    is not counted), up once from then and not before it began, 1 to the
    first question asked once it was keyed, and 0 to the first asked once it
    was unkeyed."""
    if n is None or n >= len(sent):
        check(False, "%s: no such transmission" % label)
        return
    s = sent[n]
    if s["keyed"] is None or s["size"] != whole or "cut short" in s["rest"]:
        check(False, "%s: transmission %d: %d bytes played, %s" % (label, n + 1, s["size"], s["rest"]))
        return
    spans = spans_in(s)
    own = [span for span in spans if span[0] >= s["began"]]
    left = [span for span in spans if span[0] < s["began"]]
    if up_before and not left and len(own) == 2:
        # Begun while the daemon stood: its first answers after SIGCONT
        # still told the key as it stood.
        left, own = own[:1], own[1:]
    up, down = first_asked_at(s["keyed"]), first_asked_at(s["unkeyed"])
    before = [state for t, state, _ in reads if t < s["began"]][-1:]
    good = len(own) == 1 and own[0][2] == "0" and bool(up) and up[1] == "1" and \
        bool(down) and down[1] == "0" and (up_before or (before == ["0"] and not left))
    check(good, "%s: transmission %d keyed whole; the key read %s as it began%s, 1 %s after it "
          "began (%s after the log's keyed), %s once keyed and %s once unkeyed, 0 again %s after "
          "the log's unkeyed" % (
              label, n + 1, before[0] if before else "nothing",
              " (1 from before until %s after it began)" % ms(left[0][1] - s["began"]) if left else "",
              ms(own[0][0] - s["began"]) if own else "never",
              ms(own[0][0] - s["keyed"]) if own else "-", up[1] if up else "nothing",
              down[1] if down else "nothing", ms(own[0][1] - s["unkeyed"]) if own else "-"))

follows(0, "as it comes")
follows(1, "as it comes")
if len(sent) > 1 and sent[0]["keyed"] and sent[1]["keyed"]:
    # From the answer to the first question asked once the first was unkeyed
    # until the second began.
    down = first_asked_at(sent[0]["unkeyed"])
    between = [state for t, state, _ in reads if down and down[0] <= t < sent[1]["began"]]
    check(between and set(between) == {"0"},
          "between the first two the key read %s" % " ".join(between))
# Killed mid-way: that one fails, and says so.
if killed is None:
    check(False, "rigctld killed: it was killed in no transmission")
else:
    s = sent[killed]
    check(failed(s), "rigctld killed mid-way: its line says it failed: %d bytes played, %s" % (
        s["size"], s["rest"]))
    check(s["logged"] - killed_at <= 2500000,
          "rigctld killed: the transmission ended %.2f s after (2.5 s at most)" % (
              (s["logged"] - killed_at) / 1e6))
    beside = [text for t, text in lines if killed_at < t <= s["logged"] and
              not text.startswith("transmission ")]
    print("   the log beside it: %s" % (" | ".join(beside) or "nothing"))
follows(restarted, "started again on its port, the next keys")
# Stopped mid-way: that one ends within 2.5 s, and its line does not give it
# as sent and unkeyed.
up_before = False
if stopped is None:
    check(False, "rigctld stopped: it was stopped in no transmission")
else:
    s = sent[stopped]
    check(s["logged"] - stopped_at <= 2500000,
          "rigctld stopped: the transmission ended %.2f s after SIGSTOP (2.5 s at most)" % (
              (s["logged"] - stopped_at) / 1e6))
    # Its unkey is not answered: the line does not give an unkey time as if it were.
    told = failed(s) or not re.search(r"unkeyed [0-9:.]+$", s["rest"])
    check(told, "rigctld stopped mid-way: its line says not keyed, cut short, or that the unkey "
          "was not answered: %d bytes played, %s" % (s["size"], s["rest"]))
    beside = [text for t, text in lines if stopped_at < t <= s["logged"] and
              not text.startswith("transmission ")]
    print("   the log beside it: %s" % (" | ".join(beside) or "nothing"))
    # Continued: the key goes down within 0.5 s (what it was told while it
    # stood is done then) and stays down until the next transmission began
    # (the program asks for the key only after that), whole or not.
    following = stopped + 1 if stopped + 1 < len(sent) else None
    until = 1 << 62
    if following is not None:
        until = sent[following]["began"]
    after = [(t, state) for t, state, _ in reads if continued_at <= t < until]
    downs = [t for t, state in after if state == "0"]
    said = " ".join(state for t, state in after) or "nothing"
    up_before = not downs and continued == following
    if downs:
        stays = all(state == "0" for t, state in after if t >= downs[0])
        check(stays and downs[0] - continued_at <= 500000,
              "after SIGCONT the key read %s until the next transmission began: down %s after "
              "SIGCONT (0.5 s at most) and until then" % (said, ms(downs[0] - continued_at)))
    else:
        # No answer said 0 before the next transmission began: the daemon
        # took what it was told while it stood and the next T 1 together.
        # Then only within 0.5 s of SIGCONT; that one's key is up from before
        # it began, and its unkey is checked below.
        when = ("%s after SIGCONT" % ms(until - continued_at) if until >= continued_at else
                "%s before SIGCONT, while the daemon stood" % ms(continued_at - until)[1:])
        check(until - continued_at <= 500000,
              "after SIGCONT the key read %s; the next transmission began %s, before any answer "
              "said 0 (only within 0.5 s of SIGCONT)" % (said, when))
follows(continued, "continued, the next keys", up_before=up_before)
# The program killed while keyed: the guard's "T 0".
before = [state for t, state, _ in reads if t <= program_killed_at]
down = [t for t, state, _ in reads if t > program_killed_at and state == "0"]
check(bool(before) and before[-1] == "1" and bool(down) and down[0] - program_killed_at <= 1000000,
      "the program killed while keyed (key read %s): the key read 0 %s after SIGKILL (1 s at most)" % (
          before[-1] if before else "never", ms(down[0] - program_killed_at) if down else "never"))
sys.exit(1 if failures else 0)
PY
    { failures=$((failures + 1)); echo "--- the program's log:"; cat "$log"; }
}

wave=$work/ident.wav
# A section this machine cannot run (no UART answers at ttyS0, or rigctld is
# not installed) makes the whole test a skip, after what it could run passed.
uart="" rig="" skipped=""
if session_uart_present; then
  (session_require_uart proc) || exit 1
  uart=1
fi
command -v rigctld >/dev/null && rig=1
if [ -z "$uart" ] && [ -z "$rig" ]; then
  echo "skipped: no UART at $session_uart, and no rigctld (libhamlib-utils)"
  exit 77
fi
session_start_pulse e2e "$format"
session_make_wave "$wave" "$seconds"
began=$SECONDS
if [ -n "$uart" ]; then
  session_start_xvfb
  serial_lines_section
  echo "(the serial lines took $((SECONDS - began)) s)"
else
  skipped="the serial lines: no UART at $session_uart"
  echo "skipped: $skipped"
fi
unset DISPLAY WAYLAND_DISPLAY
if [ -n "$rig" ]; then
  began=$SECONDS
  rigctld_section
  echo "(rigctld took $((SECONDS - began)) s)"
else
  skipped="rigctld: libhamlib-utils is not installed"
  echo "skipped: $skipped"
fi
[ "$failures" -gt 0 ] && exit 1
[ -n "$skipped" ] && { echo "skipped: $skipped (the rest passed)"; exit 77; }
exit 0
