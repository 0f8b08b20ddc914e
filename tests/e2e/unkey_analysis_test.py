# SPDX-License-Identifier: GPL-3.0-or-later
"""unkey_analysis.py on captures made here, whose every sample's moment is
known: a sink that renders blocks ahead of its clock, a recorder that gets
them late and in pieces, and transmissions whole, cut short, missing or
unkeyed at a chosen moment."""
import contextlib
import io
import json
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import unkey_analysis  # noqa: E402

RATE = 8000
FRAME = 2
BYTE_RATE = RATE * FRAME
T0 = 1_700_000_000_000_000  # realtime µs at which the sink's clock plays byte 0


def file_samples(seconds):
    return bytes(((i * 7 + 3) % 251) + 1 for i in range(FRAME * round(seconds * RATE)))


def us(byte_index):
    return T0 + byte_index * 1_000_000 // BYTE_RATE


class Run:
    """A sink that renders BLOCK ms ahead of its clock, in blocks, and a
    recorder that receives each block DELAYS[k % len] ms after it was
    rendered, split in two reads. While something put with put(...,
    playing_block_ms=N) plays, the sink renders N ms blocks instead, as
    PulseAudio's null sink does at the latency a playing stream asks for."""

    def __init__(self, seconds, block_ms=50, delays_ms=(0.3, 4, 12, 1)):
        self.audio = bytearray(round(seconds * BYTE_RATE))
        self.block_ms = block_ms
        self.delays = delays_ms
        self.playing = []  # (first byte, end byte, block ms)

    def put(self, at_s, data, playing_block_ms=None):
        at = round(at_s * RATE) * FRAME
        self.audio[at:at + len(data)] = data
        if playing_block_ms:
            # From the whole second before: the stream asks for its latency
            # when it opens, before its first sample.
            self.playing.append((int(at_s) * BYTE_RATE, at + len(data), playing_block_ms))
        return at

    def block_at(self, byte_index):
        for first, end, block_ms in self.playing:
            if first <= byte_index < end:
                return block_ms * BYTE_RATE // 1000
        return self.block_ms * BYTE_RATE // 1000

    def write(self, folder):
        raw, chunks = os.path.join(folder, "c.raw"), os.path.join(folder, "c.chunks")
        with open(raw, "wb") as f:
            f.write(self.audio)
        with open(chunks, "w") as f:
            start, k = 0, 0
            while start + self.block_at(start) <= len(self.audio):
                block = self.block_at(start)
                end = start + block
                # Rendered when the sink's clock reaches the block's start.
                arrival = us(start) + int(self.delays[k % len(self.delays)] * 1000)
                f.write("%d %d\n%d %d\n" % (arrival, end - block // 2, arrival + 30, end))
                start, k = end, k + 1
        return unkey_analysis.Capture(raw, chunks, RATE, FRAME)


class UnkeyAnalysis(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.samples = file_samples(0.5)

    def tearDown(self):
        self.folder.cleanup()

    def analyse(self, run, spans, block_ms=50):
        capture = run.write(self.folder.name)
        return unkey_analysis.analyse(capture, self.samples, spans, lambda _t: block_ms * 1000)

    def test_delays_against_the_server_and_the_sink_clock(self):
        # Unkeyed at these ms after the sink's clock played the last sample.
        cases = [-45.0, -0.5, 0.0, 12.0, 29.5, 400.0]
        run = Run(3 * len(cases) + 1)
        spans = []
        for i, after in enumerate(cases):
            start = run.put(1 + 3 * i, self.samples)
            end = start + len(self.samples)
            spans.append((us(start) - 30000, us(end) + int(after * 1000)))
        records, stray = self.analyse(run, spans)
        self.assertEqual(stray, [])
        for after, r in zip(cases, records):
            self.assertTrue(r["whole"])
            # The least-delayed chunk came 0.3 ms late: the estimate is that much late.
            self.assertAlmostEqual(r["sink_delay_ms"], after - 0.3, delta=0.2)
            self.assertAlmostEqual(r["delay_ms"], after + 50 - 0.3, delta=0.2)

    def test_a_transmission_is_timed_by_its_own_chunks(self):
        # The sink renders 10 ms blocks while the file plays and 50 ms ones
        # before and after: unkeyed when the sink's clock played the last
        # sample, that is one 10 ms block after it left the server.
        run = Run(4)
        start = run.put(1, self.samples, playing_block_ms=10)
        end = start + len(self.samples)
        records, _ = self.analyse(run, [(us(start) - 30000, us(end))], block_ms=10)
        self.assertTrue(records[0]["whole"])
        self.assertAlmostEqual(records[0]["delay_ms"], 10 - 0.3, delta=0.2)
        self.assertAlmostEqual(records[0]["sink_delay_ms"], -0.3, delta=0.2)

    def test_cut_short_missing_and_stray_audio(self):
        run = Run(10)
        whole = run.put(1, self.samples)
        cut = run.put(4, self.samples[:4000])  # the end never reached the sink
        spans = [(us(whole) - 20000, us(whole + len(self.samples)) + 5000),
                 (us(cut) - 20000, us(cut) + 100000),
                 (T0 + 7_000_000, T0 + 7_500_000)]  # nothing at all
        stray = run.put(9, self.samples)  # sound while nothing was keyed
        records, strays = self.analyse(run, spans)
        self.assertEqual([r["whole"] for r in records], [True, False, False])
        # The cut transmission's delay counts from where its last sample would be.
        self.assertAlmostEqual(records[1]["sink_delay_ms"], 100 - 500 - 0.3, delta=0.2)
        self.assertIsNone(records[2]["delay_ms"])
        self.assertEqual([s for _t, s, _e in strays], [stray])

    def test_a_gap_inside_a_transmission_is_not_whole(self):
        run = Run(4)
        start = run.put(1, self.samples)
        run.audio[start + 2000:start + 2160] = bytes(160)  # 10 ms of silence in the middle
        spans = [(us(start), us(start + len(self.samples)) + 5000)]
        records, _ = self.analyse(run, spans)
        self.assertEqual(records[0]["sounds"], 2)
        self.assertFalse(records[0]["whole"])

    def test_lost_audio_shifts_only_what_follows(self):
        run = Run(8)
        first = run.put(1, self.samples)
        second = run.put(5, self.samples)
        capture = run.write(self.folder.name)
        # The recorder lost 100 ms at 3 s: what follows is that much earlier
        # in the capture, and its chunks arrive late by as much.
        lost = 100 * BYTE_RATE // 1000
        at = 3 * BYTE_RATE
        capture.data = capture.data[:at] + capture.data[at + lost:]
        capture.ends = [e if e <= at else e - lost for e in capture.ends]
        capture.offsets = [a - e * 1e6 / capture.byte_rate
                           for a, e in zip(capture.arrivals, capture.ends)]
        second -= lost
        for start, t in ((first, 1.0), (second, 5.0)):
            self.assertAlmostEqual(capture.time_of(start), T0 + t * 1e6 - 50000 + 300,
                                   delta=200)

    def timed_capture(self, *starts_s):
        """A capture timed by the sink's clock, as timed_monitor writes it (each
        chunk at the moment its last byte played), with the file at these
        seconds, and the file sent; their paths."""
        raw, chunks = (os.path.join(self.folder.name, n) for n in ("t.raw", "t.chunks"))
        wave = os.path.join(self.folder.name, "f.wav")
        audio = bytearray(round((max(starts_s) + 2) * BYTE_RATE))
        for start in starts_s:
            at = round(start * BYTE_RATE)
            audio[at:at + len(self.samples)] = self.samples
        with open(raw, "wb") as f:
            f.write(audio)
        with open(chunks, "w") as f:
            for end in range(BYTE_RATE // 50, len(audio) + 1, BYTE_RATE // 50):
                f.write("%d %d\n" % (us(end), end))
        with open(wave, "wb") as f:
            f.write(b"RIFF" + bytes(18) + (1).to_bytes(2, "little") + RATE.to_bytes(4, "little") +
                    bytes(6) + (16).to_bytes(2, "little") + bytes(8) + self.samples)
        return wave, raw, chunks

    def run_main(self, wave, raw, chunks, spans, *options):
        path = os.path.join(self.folder.name, "spans")
        with open(path, "w") as f:
            f.writelines("%d %d\n" % span for span in spans)
        argv = ["unkey_analysis.py", "--wave", wave, "--raw", raw, "--chunks", chunks,
                "--spans", path, "--json", os.path.join(self.folder.name, "r.json")]
        with contextlib.redirect_stdout(io.StringIO()) as out:
            result = unkey_analysis.main(argv + list(options))
        with open(os.path.join(self.folder.name, "r.json")) as f:
            return result, out.getvalue(), json.load(f)

    def test_first_sample_checked_against_the_key(self):
        # The file plays from 1 s; keyed this long before its first sample,
        # and unkeyed 10 ms after its last.
        cases = [(0.0, True), (60.0, True), (100.0, True), (130.0, False), (-5.0, False)]
        capture = self.timed_capture(1.0)
        at, end = BYTE_RATE, BYTE_RATE + len(self.samples)
        for before_ms, ok in cases:
            with self.subTest(before_ms=before_ms):
                result, out, report = self.run_main(
                    *capture, [(us(at) - int(before_ms * 1000), us(end) + 10000)], "--each",
                    "--check", "--max-start-ms", "100", "--min-start-ms", "0")
                self.assertEqual(result, 0 if ok else 1, out)
                record = report["records"][0]
                self.assertAlmostEqual(record["start_ms"], before_ms, delta=0.01)
                self.assertAlmostEqual(record["delay_ms"], 10.0, delta=0.01)
                self.assertIn("first sample %+.1f ms after the key" % before_ms, out)

    def test_stream_checked_to_stay_until_the_last_sample(self):
        # The stream that played the file left the sink this long after the
        # sink's clock played its last sample (a sink with rewinds on drops
        # what a leaving stream has not played).
        capture = self.timed_capture(1.0)
        at, end = BYTE_RATE, BYTE_RATE + len(self.samples)
        streams = os.path.join(self.folder.name, "streams")
        for left_ms, ok in [(-5.0, False), (0.0, True), (20.0, True), (None, False)]:
            with self.subTest(left_ms=left_ms):
                with open(streams, "w") as f:
                    f.write("%d %d\n" % (us(at) - 50000,
                                         -1 if left_ms is None else us(end) + int(left_ms * 1000)))
                result, out, report = self.run_main(
                    *capture, [(us(at) - 20000, us(end) + 10000)], "--streams", streams, "--check")
                self.assertEqual(result, 0 if ok else 1, out)
                self.assertEqual(report["records"][0]["left_ms"], left_ms)

    def test_a_file_played_unkeyed_is_named(self):
        # Sent at 1 s while keyed, and again at 3 s with nothing keyed.
        capture = self.timed_capture(1.0, 3.0)
        at, end = BYTE_RATE, BYTE_RATE + len(self.samples)
        result, out, report = self.run_main(*capture, [(us(at) - 20000, us(end) + 10000)],
                                            "--each", "--check")
        self.assertEqual(result, 1)
        self.assertIn("sound of %d bytes (the file, whole) outside a transmission, +2020.0 ms"
                      " after the last key before it" % len(self.samples), out)
        self.assertEqual([(round(s["at_us"]), s["whole"]) for s in report["stray"]],
                         [(T0 + 3_000_000, True)])

    def test_keyed_spans_from_the_line_log(self):
        log = os.path.join(self.folder.name, "lines.log")
        with open(log, "w") as f:
            f.write("100 0 0\n200 1 1\n1200 0 0\n"  # the port's open: a blip
                    "10000 1 0\n20000 1 1\n520000 0 1\n600000 1 1\n")
        spans, still_keyed = unkey_analysis.spans_from_lines(log, 3000)
        self.assertEqual(spans, [(20000, 520000)])
        self.assertTrue(still_keyed)
        # proc_line_watch's monotonic times, moved to the realtime clock.
        spans, _ = unkey_analysis.spans_from_lines(log, 3000, offset_us=T0)
        self.assertEqual(spans, [(T0 + 20000, T0 + 520000)])


if __name__ == "__main__":
    unittest.main()
