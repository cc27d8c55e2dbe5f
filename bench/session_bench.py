#!/usr/bin/env python3
"""The session's own benchmarks: the delay from the engine's alert to the library's event, metadata
and first byte from the add (the library with its streaming profile, libtorrent alone started the
same way with the same settings, and WebTorrent), and the first connection to a seeder that is not
listening yet, with and without the profile.

`make bench` runs it through bench/run.py; on its own it measures only this section and rewrites it
in docs/benchmarks.md, between its markers:

    scripts/loopback-only.sh python3 bench/session_bench.py --build build-bench
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from seeding import Seeder, run_json

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
BEGIN = '<!-- session benchmarks: begin -->'
END = '<!-- session benchmarks: end -->'
# name: (size MiB, piece KiB, seeder upload limit KiB/s, 0 for none)
TORRENTS = {'start': (64, 256, 0), 'disk': (512, 256, 0)}
ENGINES = ('kessling', 'libtorrent', 'webtorrent')


def log(message):
    print(f'[session bench {time.strftime("%H:%M:%S")}] {message}', file=sys.stderr, flush=True)


def run_last(command, cwd=None, timeout=300):
    """The last JSON object a benchmark program printed: its result."""
    return run_json(command, cwd=cwd, timeout=timeout)[-1]


def measure(bin_dir, seed_dir, downloads, runs):
    session = os.path.join(bin_dir, 'bench_session')
    log('event delay')
    events = [run_last([session, 'events', '--cycles', '300', '--save', downloads]) for _ in range(runs)]
    log('idle cost')
    idle = [run_last([session, 'idle', '--seconds', '10', '--save', downloads]) for _ in range(min(runs, 3))]
    demo = []
    tool = os.path.join(ROOT, 'build', 'tools', 'kessling', 'kessling')
    if os.access(tool, os.X_OK):
        log('kessling demo')
        for _ in range(min(runs, 3)):
            done = subprocess.run([tool, 'demo', '--size', '64MiB', '-q'], capture_output=True, text=True, timeout=300)
            for line in done.stderr.splitlines():
                if line.strip().startswith('time to metadata'):
                    demo.append(float(line.split()[3]))
    log('late seeder, with and without the profile')
    late = {str(profile): run_last([session, 'late-seeder', '--save', downloads, '--profile', str(profile)], timeout=400)
            for profile in (1, 0)}
    seeder = Seeder(os.path.join(bin_dir, 'bench_seeder'), seed_dir, TORRENTS)
    startup = []
    disk_io = []

    def fresh(command, cwd=None):
        save = tempfile.mkdtemp(prefix='dl-', dir=downloads)
        try:
            return run_last(command + ['--save', save], cwd=cwd)
        finally:
            shutil.rmtree(save, ignore_errors=True)

    try:
        for run in range(runs):
            order = ENGINES[run % 3:] + ENGINES[:run % 3]
            result = {}
            for engine in order:
                if engine == 'webtorrent':
                    result[engine] = fresh(['node', 'stream.mjs', 'download', '--magnet', seeder.torrents['start']['magnet'],
                                            '--peer', f'127.0.0.1:{seeder.port}'], cwd=os.path.join(HERE, 'webtorrent'))
                else:
                    result[engine] = fresh([session, 'startup', '--engine', engine, '--magnet', seeder.torrents['start']['magnet'],
                                            '--profile', '1'])
            startup.append(result)
            log(f'startup run {run + 1}: ' + ', '.join(f'{e} {result[e]["first_byte_ms"]:.1f} ms' for e in ENGINES))
        for run in range(runs):
            kinds = ('mmap', 'posix') if run % 2 == 0 else ('posix', 'mmap')
            disk_io.append({kind: fresh([session, 'disk-io', '--disk-io', kind, '--magnet', seeder.torrents['disk']['magnet']])
                            for kind in kinds})
            log(f'disk I/O run {run + 1}: ' + ', '.join(f'{k} {disk_io[-1][k]["read_mib_s"]:.0f} MiB/s' for k in kinds))
    finally:
        seeder.stop()
    return {'runs': runs, 'events': events, 'late_seeder': late, 'startup': startup, 'disk_io': disk_io,
            'idle': idle, 'demo_metadata_s': demo,
            'date': time.strftime('%Y-%m-%d'), 'load': os.getloadavg()[0]}


def spread(values, digits=1):
    return f'{statistics.median(values):.{digits}f} ({min(values):.{digits}f}–{max(values):.{digits}f})'


def section(data):
    runs = data['runs']
    startup = data['startup']
    lines = [BEGIN, '## The session: events, start, first connection', '',
             f'Made by `bench/session_bench.py` (part of `make bench`) on {data["date"]}; load average '
             f'{data["load"]:.1f} while it ran (the machine is shared). Medians of {runs} runs, minimum and '
             'maximum in brackets. All engines over TCP on loopback.', '',
             '| Figure | Value | Target |', '|---|---|---|']
    median = [e['delay_median_ms'] for e in data['events']]
    p99 = [e['delay_p99_ms'] for e in data['events']]
    lines.append(f'| event delay after the engine posts the alert (pause/resume, {data["events"][0]["events"]} '
                 f'events a run): median, ms | {spread(median, 3)} | ≤ 5 |')
    lines.append(f'| the same, 99th percentile, ms | {spread(p99, 3)} | ≤ 5 |')
    if data.get('idle'):
        lines.append(f'| CPU time of an idle session with one torrent (pump, status updates, engine), ms per s | '
                     f'{spread([r["cpu_ms_per_s"] for r in data["idle"]], 2)} | negligible |')
    if data.get('demo_metadata_s'):
        lines.append(f'| `kessling demo --size 64MiB`: time to metadata, s (its own line, {len(data["demo_metadata_s"])} '
                     f'runs) | {spread(data["demo_metadata_s"], 2)} | < 0.1 |')
    for key, label in (('metadata_ms', 'metadata'), ('first_byte_ms', 'first byte')):
        ours = [r['kessling'][key] for r in startup]
        alone = [r['libtorrent'][key] for r in startup]
        web = [r['webtorrent'][key] for r in startup]
        lines.append(f'| {label} from the add, library with `ForStreaming()`, ms | {spread(ours)} | |')
        if key == 'first_byte_ms':
            lines.append(f'| of it until `OpenStream` returned, ms | {spread([r["kessling"]["stream_open_ms"] for r in startup])} | |')
        lines.append(f'| {label} from the add, libtorrent alone resumed at the add, same settings, ms | '
                     f'{spread(alone)} | |')
        lines.append(f'| {label} from the add, WebTorrent, ms | {spread(web)} | |')
        ratios = [r['kessling'][key] / r['libtorrent'][key] for r in startup]
        differences = [r['kessling'][key] - r['libtorrent'][key] for r in startup]
        lines.append(f'| {label}: library ÷ libtorrent alone, per run | {spread(ratios, 2)} | ≤ 1.1 |')
        lines.append(f'| {label}: library − libtorrent alone, per run, ms | {spread(differences)} | |')
    late = data['late_seeder']
    lines += ['', f'A seeder that starts listening 1 s after the add (its first connection refused): metadata '
              f'{late["1"]["metadata_ms"] / 1000:.1f} s from the add with `ForStreaming()` (`min_reconnect_time` 1), '
              f'{late["0"]["metadata_ms"] / 1000:.1f} s with the engine\'s default (60 s times the failures), one run '
              'each. That is why the profile sets it (its other setting, `request_queue_time`, comes from the swarm lab).', '',
              'The first byte here is the library\'s `OpenStream` plus a first `Read` of one byte (the stream\'s own '
              'start-up is the stream\'s, see above); libtorrent alone counts the finished alert of piece 0 asked for '
              'with deadline 0; WebTorrent the first chunk of `createReadStream`.']
    if data.get('disk_io'):
        mib = data['disk_io'][0]['mmap']['size'] / (1 << 20)
        lines += ['', f'Disk I/O (`TorrentSessionConfig::DiskIo`), {mib:.0f} MiB streamed through `OpenStream` from the '
                  'add to the last byte, memory of the process at the end:', '',
                  '| Disk I/O | first byte, ms | read, MiB/s | resident, MiB | of it anonymous, MiB | of it mapped files '
                  '(disk or tmpfs), MiB |',
                  '|---|---|---|---|---|---|']
        for kind, name in (('mmap', '`MemoryMapped` (default)'), ('posix', '`Posix`')):
            runs_of = [r[kind] for r in data['disk_io']]
            lines.append(f'| {name} | {spread([r["first_byte_ms"] for r in runs_of])} | '
                         f'{spread([r["read_mib_s"] for r in runs_of], 0)} | '
                         f'{spread([r["rss"] / (1 << 20) for r in runs_of], 0)} | '
                         f'{spread([r["rss_anon"] / (1 << 20) for r in runs_of], 0)} | '
                         f'{spread([(r["rss_file"] + r.get("rss_shmem", 0)) / (1 << 20) for r in runs_of], 0)} |')
    lines.append(END)
    return lines


def replace_section(page_path, lines):
    text = open(page_path).read() if os.path.exists(page_path) else ''
    block = '\n'.join(lines)
    if BEGIN in text and END in text:
        text = text[:text.index(BEGIN)] + block + text[text.index(END) + len(END):]
    else:
        text = text.rstrip() + '\n\n' + block + '\n'
    with open(page_path, 'w') as page:
        page.write(text)


def kept_section(page_path):
    """This section as the page holds it, for a page rewritten without measuring it."""
    try:
        text = open(page_path).read()
    except OSError:
        return []
    if BEGIN not in text or END not in text:
        return []
    return ['', text[text.index(BEGIN):text.index(END) + len(END)], '']


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('--build', required=True, help='the Release build directory with bench/ in it')
    parser.add_argument('--docs', default=os.path.join(ROOT, 'docs'))
    parser.add_argument('--runs', type=int, default=5)
    args = parser.parse_args()
    work = os.path.join(os.path.abspath(args.build), 'bench-work')
    os.makedirs(work, exist_ok=True)
    memory = '/dev/shm' if os.access('/dev/shm', os.W_OK) else work
    downloads = tempfile.mkdtemp(prefix='kessling-session-', dir=memory)
    try:
        data = measure(os.path.join(os.path.abspath(args.build), 'bench'), os.path.join(work, 'seed-session'),
                       downloads, args.runs)
    finally:
        shutil.rmtree(downloads, ignore_errors=True)
    with open(os.path.join(work, 'session.json'), 'w') as results:
        json.dump(data, results, indent=1)
    replace_section(os.path.join(args.docs, 'benchmarks.md'), section(data))
    log('wrote the session section of docs/benchmarks.md')


if __name__ == '__main__':
    main()
