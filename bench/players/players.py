"""Real players over `kessling serve` and over WebTorrent's own HTTP server (client.createServer),
from the same libtorrent seeder limited to a few MiB/s, on the same clips: ffprobe (its answer),
ffmpeg (its first frame out), mpv (its first frame, and its frame after starting at 30 s), and the
first byte of a plain first request, for MP4 with its index at the end, MP4 faststart, MKV and
WebM. Each trial starts the engine afresh on an empty directory, waits until it offers the file's
URL (the metadata is in) and starts the player at once; each output is timed from the player's
start and from the engine's. Medians of several rounds, the engines' order rotating. Rewrites its
section of docs/benchmarks.md. Runs inside scripts/loopback-only.sh: nothing but loopback.

  python3 bench/players/players.py --build BUILD [--rounds N] [--limit KIBPS] [--no-docs]
      [--clips NAME,...] [--cases LABEL-PREFIX,...] [--seeder engine|tcp]
      (a subset or a TCP-only seeder, for trials; the page needs all, from a seeder that takes both)
"""

import argparse
import http.client
import json
import os
import re
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
from seeding import Seeder  # noqa: E402

DOCS = os.path.join(HERE, '..', '..', 'docs', 'benchmarks.md')
BEGIN, END = '<!-- players over serve: written by make bench-players -->', '<!-- end of players over serve -->'

SECONDS = 60
SEEK_TO = 30
PIECE_KIB = 256
# The seeder engine hands out its upload limit once per tick. At the engine's 500 ms a first
# request waited 0-500 ms for the next tick whichever server sent it, and the from-the-player's-
# start figures showed that wait's phase more than the servers (one build in two labs side by
# side, 10 rounds, gave medians up to 47 ms apart in one case, trials 108-543 ms); a home seeder's
# limit is its link, which sends smoothly, so the seeder ticks at 100 ms.
SEEDER_TICK_MS = 100
# Small synthetic clips, made at bench time: testsrc2 with a tone, 640x360 at 25 frames per second,
# a key frame every 2 s, about 2 Mbit/s, SECONDS long.
VIDEO_SOURCE = ['-f', 'lavfi', '-i', f'testsrc2=size=640x360:rate=25:duration={SECONDS}',
                '-f', 'lavfi', '-i', f'sine=frequency=440:sample_rate=48000:duration={SECONDS}']
H264 = ['-c:v', 'libx264', '-preset', 'veryfast', '-b:v', '2M', '-maxrate', '2M', '-bufsize', '4M', '-g', '50',
        '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-b:a', '128k']
CLIPS = [
    # label, file name, encoding and muxing options
    ('MP4, index at the end', 'clip-end.mp4', H264),
    ('MP4 faststart', 'clip-faststart.mp4', H264 + ['-movflags', '+faststart']),
    ('MKV', 'clip.mkv', H264),
    ('WebM', 'clip.webm', ['-c:v', 'libvpx', '-deadline', 'realtime', '-cpu-used', '8', '-b:v', '2M', '-g', '50',
                           '-c:a', 'libopus', '-b:a', '128k']),
]

ENGINES = ['kessling', 'webtorrent']
# The players' first outputs, which the target holds to WebTorrent's own server.
FIRST_OUTPUTS = ['ffprobe: its answer', 'ffmpeg: first frame out', 'mpv: first frame']
# Not a player's figure: from the engine's start (the add of the magnet link) to the URL it offers.
OFFERED = 'the file\'s URL offered, from the engine\'s start'
TRIAL_SECONDS = 60


def player_cases():
    """Each case: label, and a function of the URL that returns the seconds to its output."""
    mpv = ['mpv', '--no-config', '--vo=null', '--ao=null', '--frames=1', '--really-quiet']
    return [
        ('first byte of a first request', first_byte),
        ('ffprobe: its answer', lambda url: until_exit(['ffprobe', '-v', 'error', '-show_format', '-show_streams', url])),
        ('ffmpeg: first frame out', lambda url: until_output(['ffmpeg', '-nostdin', '-v', 'error', '-i', url, '-map', '0:v:0',
                                                              '-frames:v', '1', '-f', 'rawvideo', '-pix_fmt', 'rgb24', 'pipe:1'])),
        ('mpv: first frame', lambda url: until_exit(mpv + [url])),
        (f'mpv: first frame from {SEEK_TO} s', lambda url: until_exit(mpv + [f'--start={SEEK_TO}', url])),
    ]


def first_byte(url):
    """A plain GET of the whole file, as a player's first request: seconds to the first body byte."""
    parts = urllib.parse.urlsplit(url)
    started = time.monotonic()
    connection = http.client.HTTPConnection(parts.hostname, parts.port, timeout=TRIAL_SECONDS)
    try:
        connection.request('GET', parts.path, headers={'Range': 'bytes=0-'})
        response = connection.getresponse()
        if response.status not in (200, 206) or len(response.read(1)) != 1:
            raise RuntimeError(f'answered {response.status}')
        return time.monotonic() - started
    finally:
        connection.close()


def until_exit(command):
    started = time.monotonic()
    done = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                          timeout=TRIAL_SECONDS)
    elapsed = time.monotonic() - started
    if done.returncode != 0:
        raise RuntimeError(f'{command[0]} failed ({done.returncode}): {done.stderr.decode(errors="replace")[-500:]}')
    return elapsed


def until_output(command):
    """Seconds to the first byte the program writes to its standard output; it must then succeed."""
    started = time.monotonic()
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        ready, _, _ = select.select([process.stdout], [], [], TRIAL_SECONDS)
        if not ready or not process.stdout.read(1):
            raise RuntimeError(f'{command[0]} wrote nothing: {process.stderr.read().decode(errors="replace")[-500:]}')
        elapsed = time.monotonic() - started
        process.stdout.read()
        if process.wait(timeout=TRIAL_SECONDS) != 0:
            raise RuntimeError(f'{command[0]} failed ({process.returncode}): {process.stderr.read().decode(errors="replace")[-500:]}')
        return elapsed
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()


def drain(stream, lines=None):
    """Reads a child's pipe to its end, so that it never blocks on a full pipe."""
    def run():
        for line in stream:
            if lines is not None:
                lines.append(line)
    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread


class Engine:
    """One engine serving the torrent from an empty directory, from its start to the URL it offers."""

    def __init__(self, name, build, magnet, peer, save):
        self.name = name
        self.started = started = time.monotonic()
        if name == 'kessling':
            command = [os.path.join(build, 'tools', 'kessling', 'kessling'), 'serve', magnet, '--local', '--port', '0',
                       '--save-path', save]
            self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                            stderr=subprocess.PIPE, text=True)
            self.url = self._await(self.process.stderr, lambda line: re.search(r'(http://\S+/files/\S+)', line))
        else:
            command = ['node', os.path.join(HERE, 'webtorrent_serve.mjs'), '--magnet', magnet, '--peer', peer, '--save', save]
            self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                            stderr=subprocess.PIPE, text=True)
            self.url = self._await(self.process.stdout, lambda line: line.startswith('{') and json.loads(line)['url'])
        self.offered_after = time.monotonic() - started

    def _await(self, stream, found):
        self.said = []
        deadline = time.monotonic() + TRIAL_SECONDS
        while time.monotonic() < deadline:
            line = stream.readline()
            if not line:
                break
            self.said.append(line)
            match = found(line)
            if match:
                drain(stream)
                if self.process.stderr is not stream:
                    drain(self.process.stderr, self.said)
                return match.group(1) if hasattr(match, 'group') else match
        self.stop()
        raise RuntimeError(f'{self.name} offered no URL: {"".join(self.said)[-1000:]}')

    def stop(self):
        if self.process.poll() is None:
            if self.name == 'kessling':
                self.process.send_signal(signal.SIGINT)
            else:
                self.process.stdin.close()
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def trial(engine_name, build, record, peer, case, work):
    """The seconds from the engine's start to its URL, from the player's start to its output, and
    from the engine's start to that output (None when the trial failed)."""
    save = tempfile.mkdtemp(dir=work)
    engine = None
    try:
        engine = Engine(engine_name, build, record['magnet'], peer, save)
        playerStarted = time.monotonic()
        seconds = case(engine.url)
        return engine.offered_after, seconds, playerStarted - engine.started + seconds
    except (RuntimeError, subprocess.TimeoutExpired, OSError) as failure:
        print(f'  {engine_name}: {failure}', file=sys.stderr)
        return (engine.offered_after if engine else None), None, None
    finally:
        if engine:
            engine.stop()
        shutil.rmtree(save, ignore_errors=True)


def make_clips(data):
    os.makedirs(data, exist_ok=True)
    for _, name, options in CLIPS:
        path = os.path.join(data, name)
        if not os.path.exists(path):
            subprocess.run(['ffmpeg', '-nostdin', '-v', 'error', '-y'] + VIDEO_SOURCE + options + [path], check=True)


def median_ms(values):
    held = [v for v in values if v is not None]
    return round(statistics.median(held) * 1000) if held else None


def cell(values):
    failed = sum(v is None for v in values)
    ms = median_ms(values)
    return (f'{ms}' if ms is not None else 'failed') + (f' ({failed} failed)' if failed and ms is not None else '')


def verdict(kessling, webtorrent):
    k, w = median_ms(kessling), median_ms(webtorrent)
    return 'met' if k is not None and w is not None and k <= w else '**missed**'


def section(results, starts, rounds, limit_kib, commit, sizes, load):
    lines = [BEGIN, '## Players over `kessling serve` against WebTorrent\'s own server', '',
             f'`make bench-players` on {commit} (load average {load:.0f} on {os.cpu_count()} cores at the start): real players read a clip over HTTP from `kessling serve` and from '
             'WebTorrent 3.0.21\'s own server (`client.createServer`), each downloading from one libtorrent seeder '
             f'limited to {limit_kib / 1024:g} MiB/s (`bench/seeder.cpp`, its engine handing out the limit every {SEEDER_TICK_MS} ms, '
             'as a home uplink sends smoothly; at the engine\'s default 500 ms a first request waited 0–500 ms for the next '
             'hand-out whichever server sent it, and the from-the-player\'s-start figures showed that wait more than the '
             'servers) that takes uTP and TCP, as the engine\'s defaults '
             'and real seeders do (both servers connect to it over TCP: `kessling serve`\'s streaming profile makes its '
             'outgoing connections over TCP, WebTorrent runs with uTP off), inside a loopback-only namespace. After one uncounted first request per clip (the '
             'seeder\'s first upload of a torrent waits for its limiter), each trial '
             'starts the engine afresh on an empty directory and starts the player as soon as the engine offers the '
             'file\'s URL (its metadata is in). Each output is timed from the player\'s start (the first columns) and '
             'from the engine\'s process start (the later ones), both clocks read by this script. The clips are made by ffmpeg '
             f'at bench time: {SECONDS} s of testsrc2 at 640x360 with a tone, about 2 Mbit/s, {PIECE_KIB} KiB pieces '
             '(H.264 and AAC in MP4 and MKV, VP8 and Opus in WebM). mpv runs with `--no-config --vo=null --ao=null '
             f'--frames=1` (the time is to its exit after the first frame; `--start={SEEK_TO}` for the seek), ffmpeg '
             'until it writes its first decoded frame, ffprobe `-show_format -show_streams` until it answers; the first '
             'byte row is a plain `Range: bytes=0-` GET. Medians of '
             f'{rounds} rounds in milliseconds, the engines\' order rotating; a trial that failed is left out and counted. '
             'The last row is not a player\'s: the time from the engine\'s start to the URL it offers.',
             '']
    for label, name, _ in CLIPS:
        lines += [f'### {label} ({sizes[name] / 1048576:.1f} MiB)', '',
                  '| player | kessling serve | WebTorrent | kessling / WebTorrent | target: no later than WebTorrent '
                  '| kessling serve, from its start | WebTorrent, from its start | target, from the start |',
                  '|---|---:|---:|---:|---|---:|---:|---|']
        for case in [label for label, _ in player_cases()] + [OFFERED]:
            k, w = results[(name, case, 'kessling')], results[(name, case, 'webtorrent')]
            km, wm = median_ms(k), median_ms(w)
            ratio = f'{km / wm:.2f}' if km is not None and wm else '–'
            row = f'| {case} | {cell(k)} | {cell(w)} | {ratio} | {verdict(k, w) if case in FIRST_OUTPUTS else "–"} |'
            if case == OFFERED:
                row += ' – | – | – |'
            else:
                ks, ws = starts[(name, case, 'kessling')], starts[(name, case, 'webtorrent')]
                row += f' {cell(ks)} | {cell(ws)} | {verdict(ks, ws) if case in FIRST_OUTPUTS else "–"} |'
            lines.append(row)
        lines.append('')
    lines.append(END)
    return lines


def replace_section(path, lines):
    with open(path) as file:
        text = file.read()
    block = '\n'.join(lines)
    if BEGIN in text and END in text:
        before, rest = text.split(BEGIN, 1)
        text = before + block + rest.split(END, 1)[1]
    else:
        text = text.rstrip('\n') + '\n\n' + block + '\n'
    with open(path, 'w') as file:
        file.write(text)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--build', required=True)
    parser.add_argument('--rounds', type=int, default=5)
    parser.add_argument('--limit', type=int, default=3072, help='the seeder\'s upload limit per torrent, KiB/s')
    parser.add_argument('--work', default=os.path.join(tempfile.gettempdir(), 'kessling-bench-players'))
    parser.add_argument('--no-docs', action='store_true')
    parser.add_argument('--clips', help='only these clip files, comma-separated (a trial; leaves the page alone)')
    parser.add_argument('--cases', help='only the cases whose labels start so, comma-separated (a trial; leaves the page alone)')
    parser.add_argument('--seeder', choices=['engine', 'tcp'], default='engine',
                        help='the seeder takes uTP and TCP (engine) or TCP alone, as peers behind a firewall that drops '
                             'UDP (a trial; leaves the page alone)')
    arguments = parser.parse_args()
    clips = [c for c in CLIPS if not arguments.clips or c[1] in arguments.clips.split(',')]
    cases = [c for c in player_cases() if not arguments.cases or any(c[0].startswith(p) for p in arguments.cases.split(','))]

    load = os.getloadavg()[0]
    make_clips(os.path.join(arguments.work, 'seed', 'data'))
    sizes = {name: os.path.getsize(os.path.join(arguments.work, 'seed', 'data', name)) for _, name, _ in CLIPS}
    seeder = Seeder(os.path.join(arguments.build, 'bench', 'bench_seeder'), os.path.join(arguments.work, 'seed'),
                    {name: (0, PIECE_KIB, arguments.limit) for _, name, _ in CLIPS}, transports=arguments.seeder,
                    tick_ms=SEEDER_TICK_MS)
    peer = f'127.0.0.1:{seeder.port}'
    results, starts = {}, {}
    try:
        # Not counted: a seeder's first upload of a torrent waits for its limiter (its quota starts
        # at nothing), which made the first trial of each clip offer its URL over a second late.
        for _, name, _ in clips:
            trial('kessling', arguments.build, seeder.torrents[name], peer, first_byte, arguments.work)
        for round_number in range(arguments.rounds):
            for clip, (_, name, _) in enumerate(clips):
                for number, (case, measure) in enumerate(cases):
                    # Each case's first engine changes from round to round.
                    order = ENGINES if (round_number + clip + number) % 2 == 0 else ENGINES[::-1]
                    for engine in order:
                        offered, seconds, fromStart = trial(engine, arguments.build, seeder.torrents[name], peer, measure, arguments.work)
                        results.setdefault((name, case, engine), []).append(seconds)
                        starts.setdefault((name, case, engine), []).append(fromStart)
                        results.setdefault((name, OFFERED, engine), []).append(offered)
                        shown = (f'{seconds * 1000:.0f} ms, {fromStart * 1000:.0f} ms from its start, URL at {offered * 1000:.0f} ms'
                                 if seconds is not None else 'failed')
                        print(f'round {round_number + 1} {name} {case} {engine}: {shown}', file=sys.stderr, flush=True)
    finally:
        seeder.stop()

    with open(os.path.join(arguments.work, 'results.json'), 'w') as file:
        json.dump({'from the player': {'|'.join(key): values for key, values in results.items()},
                   'from the engine': {'|'.join(key): values for key, values in starts.items()}}, file)
    if len(clips) < len(CLIPS) or len(cases) < len(player_cases()) or arguments.seeder != 'engine':
        for key in sorted(starts):
            print(f'{" | ".join(key)}: {median_ms(results[key])} ms, {median_ms(starts[key])} ms from its start', file=sys.stderr)
        return
    commit = subprocess.run(['git', 'rev-parse', '--short', 'HEAD'], capture_output=True, text=True, cwd=HERE).stdout.strip()
    lines = section(results, starts, arguments.rounds, arguments.limit, commit, sizes, load)
    print('\n'.join(lines))
    if not arguments.no_docs:
        replace_section(DOCS, lines)


if __name__ == '__main__':
    main()
