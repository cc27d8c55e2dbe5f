#!/usr/bin/env python3
"""Runs every benchmark against one loopback seeder and rewrites docs/benchmarks.md and the plot.

Run it through `make bench`, which builds the programs in Release, installs WebTorrent and runs
this script inside a loopback-only network namespace. Every figure is a ratio of two things
measured in the same run; each is given as the median of the runs with their minimum and maximum.
"""

import argparse
import datetime
import json
import os
import platform
import random
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

import session_bench
from seeding import Seeder, run_json

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
MIB = 1 << 20

# name: (size MiB, piece KiB, seeder upload limit KiB/s, 0 for none[, files of equal size])
TORRENTS = {
    'big': (256, 256, 0),
    'limited': (64, 256, 16 * 1024),
    'seek': (1024, 256, 8 * 1024),
    'many': (256, 16, 0),
    'slow': (4, 256, 500),
    'open': (64, 256, 0),
    'pair': (128, 256, 0, 2),
}
ENGINES = ('libtorrent', 'kessling', 'webtorrent')
SEEK_TARGETS = 24
SEEK_REGION = (0.25, 1.0)  # seek targets lie in this part of the file, ahead of the download
# The seeder's tick, on which its engine hands out the upload limits' quota. With the default
# 500 ms every request behind a limited seeder waited 0, 1 or 2 ticks (about 50, 480 or 950 ms),
# for every engine alike, and a run's median seek fell on either side by chance; at 100 ms the
# steps are a fifth as large. The same seeder serves every engine.
SEEDER_TICK_MS = 100
QUERY_SIZES = (1000, 10000)
STREAMS_FOR_MEMORY = 8


def log(message):
    print(f'[bench {time.strftime("%H:%M:%S")}] {message}', file=sys.stderr, flush=True)


def require_loopback_only():
    others = [name for _, name in socket.if_nameindex() if name != 'lo']
    if others:
        sys.exit(f'error: interfaces {others} are present; run the benchmarks through `make bench`, '
                 'which runs them in a loopback-only network namespace')


def seeder_of(binary, directory, names=None):
    return Seeder(binary, directory, {name: plan for name, plan in TORRENTS.items() if names is None or name in names},
                  tick_ms=SEEDER_TICK_MS)


class Bench:
    def __init__(self, build, downloads, old_build=None):
        self.build = build
        self.bin = os.path.join(build, 'bench')
        # The stream as it was before the change under measure, for the stream section.
        self.old_bin = os.path.join(old_build, 'bench') if old_build else None
        self.downloads = downloads
        self.seeder = None

    def fresh_dir(self):
        return tempfile.mkdtemp(prefix='dl-', dir=self.downloads)

    def engine_command(self, engine, mode, torrent, save):
        magnet = self.seeder.torrents[torrent]['magnet']
        if engine == 'libtorrent':
            return [os.path.join(self.bin, 'bench_raw'), mode, '--magnet', magnet, '--save', save], None
        if engine == 'kessling':
            return [os.path.join(self.bin, 'bench_stream'), mode, '--magnet', magnet, '--save', save], None
        if engine == 'before':
            return [os.path.join(self.old_bin, 'bench_stream'), mode, '--magnet', magnet, '--save', save], None
        return (['node', 'stream.mjs', mode, '--magnet', magnet, '--peer', f'127.0.0.1:{self.seeder.port}',
                 '--save', save], os.path.join(HERE, 'webtorrent'))

    def fresh_download(self, engine, mode, torrent, extra=()):
        save = self.fresh_dir()
        try:
            command, cwd = self.engine_command(engine, mode, torrent, save)
            return run_json(command + list(extra), cwd=cwd)[-1]
        finally:
            shutil.rmtree(save, ignore_errors=True)

    def streaming_runs(self, torrent, runs):
        """Whole-file downloads by every engine, in a rotating order so none always goes first."""
        results = []
        for run in range(runs):
            order = ENGINES[run % 3:] + ENGINES[:run % 3]
            results.append({engine: self.fresh_download(engine, 'download', torrent) for engine in order})
            log(f'{torrent} run {run + 1}: ' + ', '.join(f'{e} {results[-1][e]["complete_ms"]:.0f} ms' for e in ENGINES))
        return results

    def seek_runs(self, runs):
        info = self.seeder.torrents['seek']
        results = []
        for run in range(runs):
            rng = random.Random(run)
            low, high = (int(info['size'] * f) for f in SEEK_REGION)
            targets = ','.join(str(rng.randrange(low, high)) for _ in range(SEEK_TARGETS))
            order = ENGINES[run % 3:] + ENGINES[:run % 3]
            results.append({engine: self.fresh_download(engine, 'seek', 'seek', ['--targets', targets])
                            for engine in order})
            log(f'seek run {run + 1}: ' + ', '.join(
                f'{e} median {statistics.median(results[-1][e]["seek_ms"]):.0f} ms of {len(results[-1][e]["seek_ms"])}'
                for e in ENGINES))
        return results

    def read_complete(self, torrent, runs):
        info = self.seeder.torrents[torrent]
        return run_json([os.path.join(self.bin, 'bench_stream'), 'read-complete', '--torrent', info['torrent_file'],
                         '--data', os.path.dirname(info['data_file']), '--runs', str(runs)])[-1]

    def engine_calls(self, runs):
        """Calls per MiB through the stream's engine interface, reading while it downloads and once complete."""
        binary = os.path.join(self.bin, 'bench_engine_calls')
        results = {}
        for torrent in ('big', 'limited'):
            results[torrent] = []
            for _ in range(runs):
                save = self.fresh_dir()
                try:
                    results[torrent].append(run_json([binary, '--magnet', self.seeder.torrents[torrent]['magnet'],
                                                      '--save', save])[-1])
                finally:
                    shutil.rmtree(save, ignore_errors=True)
        for torrent in ('big', 'many'):
            info = self.seeder.torrents[torrent]
            results[f'{torrent} complete'] = [
                run_json([binary, '--torrent', info['torrent_file'], '--data', os.path.dirname(info['data_file'])])[-1]
                for _ in range(runs)]
        return results

    def memory(self):
        info = self.seeder.torrents['big']
        return run_json([os.path.join(self.bin, 'bench_stream'), 'memory', '--torrent', info['torrent_file'],
                         '--data', os.path.dirname(info['data_file']), '--streams', str(STREAMS_FOR_MEMORY)])[-1]

    def queries(self, count, runs):
        save = self.fresh_dir()
        try:
            return run_json([os.path.join(self.bin, 'bench_queries'), '--torrents', str(count), '--runs', str(runs),
                             '--save', save], timeout=900)
        finally:
            shutil.rmtree(save, ignore_errors=True)

    def trace(self, path):
        self.fresh_download('kessling', 'download', 'limited', ['--trace', path])


def read_trace(path):
    rows = []
    with open(path) as trace:
        next(trace)
        for line in trace:
            ms, position, downloaded, length = line.split(',')
            rows.append((float(ms), int(position), int(downloaded), int(length)))
    return rows


# Figures -----------------------------------------------------------------------------------------

def spread(values):
    return statistics.median(values), min(values), max(values)


def fmt_spread(values, digits=2, unit=''):
    median, low, high = spread(values)
    return f'{median:.{digits}f}{unit} ({low:.{digits}f}–{high:.{digits}f})'


def verdict(met, miss_text):
    return 'met' if met else f'**missed**: {miss_text}'


def figure_rows(data):
    rows = []

    def ratio_row(figure, what, ours, reference, target, limit, lower_is_better=True):
        ratios = [a / b for a, b in zip(ours, reference)]
        median = statistics.median(ratios)
        met = median <= limit if lower_is_better else median >= limit
        miss = (f'{(median / limit - 1) * 100:.1f}% over' if lower_is_better
                else f'{(1 - median / limit) * 100:.1f}% under')
        rows.append((figure, what, f'{statistics.median(ours):.0f}', f'{statistics.median(reference):.0f}',
                     fmt_spread(ratios), target, verdict(met, miss)))

    for torrent, label in (('big', 'unlimited'), ('limited', 'seeder at 16 MiB/s')):
        runs = data['streaming'][torrent]
        ours = [r['kessling']['complete_ms'] for r in runs]
        ratio_row('1', f'whole file, {label}: ms, stream / libtorrent', ours,
                  [r['libtorrent']['complete_ms'] for r in runs], '≤ 1.00', 1.00)
        ratio_row('7', f'whole file, {label}: ms, stream / WebTorrent', ours,
                  [r['webtorrent']['complete_ms'] for r in runs], '< 1', 1.0)

    def first_byte_row(figure, what, ours, reference, versus):
        # Paired within each run, like every other figure: the median of the runs' differences.
        differences = [a - b for a, b in zip(ours, reference)]
        median = statistics.median(differences)
        if versus == 'libtorrent':
            target, met, miss = '≤ +20 ms', median <= 20, f'{median - 20:.0f} ms beyond'
        else:
            target, met, miss = '< 0 ms (ahead)', median < 0, f'{median:.0f} ms behind'
        rows.append((figure, what, f'{statistics.median(ours):.0f}', f'{statistics.median(reference):.0f}',
                     fmt_spread(differences, 0, ' ms'), target, verdict(met, miss)))

    for torrent, label in (('big', 'unlimited'), ('limited', 'seeder at 16 MiB/s')):
        runs = data['streaming'][torrent]
        ours = [r['kessling']['first_byte_after_metadata_ms'] for r in runs]
        for figure, versus in (('2', 'libtorrent'), ('7', 'webtorrent')):
            first_byte_row(figure, f'first byte after metadata, {label}: ms, stream − {ENGINE_NAMES[versus]}', ours,
                           [r[versus]['first_byte_after_metadata_ms'] for r in runs], versus)
    seeks = data['seeks']
    ours = [statistics.median(r['kessling']['seek_ms']) for r in seeks]
    for figure, versus in (('2', 'libtorrent'), ('7', 'webtorrent')):
        first_byte_row(figure, f'first byte after a seek (median of each run\'s seeks), seeder at 8 MiB/s: ms, '
                       f'stream − {ENGINE_NAMES[versus]}', ours,
                       [statistics.median(r[versus]['seek_ms']) for r in seeks], versus)

    for result in data['read_complete']:
        ratios = [s / p for s, p in zip(result['stream_mibps'], result['pread_mibps'])]
        median = statistics.median(ratios)
        rows.append(('3', f'fully downloaded file, {result["pieces"]} pieces: MiB/s, stream / pread',
                     f'{statistics.median(result["stream_mibps"]):.0f}', f'{statistics.median(result["pread_mibps"]):.0f}',
                     fmt_spread(ratios), '≥ 0.80', verdict(median >= 0.8, f'{(1 - median / 0.8) * 100:.1f}% under')))

    for name, label in (('big', 'while it downloads, unlimited'), ('limited', 'while it downloads, seeder at 16 MiB/s'),
                        ('big complete', f'complete file, {TORRENTS["big"][0] * 1024 // TORRENTS["big"][1]:,} pieces'),
                        ('many complete', f'complete file, {TORRENTS["many"][0] * 1024 // TORRENTS["many"][1]:,} pieces')):
        runs = data['engine_calls'][name]
        rows.append(('4', f'engine calls per MiB streamed, {label} (status / priority / deadline: '
                     f'{statistics.median(r["held_pieces_per_mib"] for r in runs):.2f} / '
                     f'{statistics.median(r["priority_per_mib"] for r in runs):.2f} / '
                     f'{statistics.median(r["deadline_per_mib"] for r in runs):.2f})',
                     f'{statistics.median(r["calls_per_mib"] for r in runs):.2f}', '–',
                     fmt_spread([r['calls_per_mib'] for r in runs]), 'none (cost shown)', '–'))

    for record in data['queries']:
        if 'operation' not in record:
            continue
        if 'missing' in record:
            rows.append(('5', f'{record["operation"]}, {record["torrents"]} torrents', '–', '–', '–', '≤ 1.50',
                         f'not measured: {record["missing"]}'))
            continue
        ratio_row('5', f'{record["operation"]}, {record["torrents"]:,} torrents: µs per torrent, '
                  'library / get_torrent_status', record['library_us_per_torrent'], record['bulk_us_per_torrent'],
                  '≤ 1.50', 1.5)
        # µs values are small: show them with two digits.
        figure, what, _, _, ratio, target, met = rows[-1]
        rows[-1] = (figure, what, f'{statistics.median(record["library_us_per_torrent"]):.2f}',
                    f'{statistics.median(record["bulk_us_per_torrent"]):.2f}', ratio, target, met)
    return rows


ENGINE_NAMES = {'libtorrent': 'libtorrent', 'webtorrent': 'WebTorrent', 'kessling': 'stream'}


def absolute_tables(data):
    lines = ['| Torrent | Engine | metadata (ms from add) | first byte (ms from add) | '
             'first byte after metadata (ms) | whole file (ms from add) | MiB/s from add |', '|' + '---|' * 7]
    for torrent in ('big', 'limited'):
        size = TORRENTS[torrent][0]
        for engine in ENGINES:
            runs = [r[engine] for r in data['streaming'][torrent]]
            lines.append(f'| {torrent} | {ENGINE_NAMES[engine]} | '
                         + ' | '.join(fmt_spread([r[key] for r in runs], 0) for key in
                                      ('metadata_ms', 'first_byte_ms', 'first_byte_after_metadata_ms', 'complete_ms'))
                         + f' | {fmt_spread([size / (r["complete_ms"] / 1000) for r in runs], 0)} |')
    opened = [r['kessling']['stream_file_ms'] for torrent in ('big', 'limited') for r in data['streaming'][torrent]]
    lines += ['', f'Of the stream\'s first byte after metadata, StreamFile itself (retried until the engine has created '
              f'the file) took {fmt_spread(opened, 0, " ms")}; the rest is the first Read.']
    lines += ['', '| Complete file | pread MiB/s | stream MiB/s | pread into an 8 MiB buffer + copy out, MiB/s |',
              '|---|---|---|---|']
    for result in data['read_complete']:
        lines.append(f'| {result["pieces"]:,} pieces | ' + ' | '.join(
            fmt_spread(result[key], 0) for key in ('pread_mibps', 'stream_mibps', 'staged_pread_mibps')) + ' |')
    lines += ['', '| Engine | seeks measured (skipped: piece already held) | seek to first byte, ms: median of all seeks | '
              'per-run medians (min–max) |', '|---|---|---|---|']
    for engine in ENGINES:
        runs = [r[engine] for r in data['seeks']]
        every = [ms for r in runs for ms in r['seek_ms']]
        lines.append(f'| {ENGINE_NAMES[engine]} | {len(every)} ({sum(r["skipped"] for r in runs)}) | '
                     f'{statistics.median(every):.0f} | {fmt_spread([statistics.median(r["seek_ms"]) for r in runs], 0)} |')
    return lines


def memory_lines(data):
    memory = data['memory']
    per_torrent = [r for r in data['queries'] if 'bytes_per_torrent' in r]
    lines = ['| What | Resident memory added |', '|---|---|',
             f'| each open stream, before its first read ({memory["streams"]} streams) | '
             f'{memory["open_bytes_per_stream"] / MIB:.2f} MiB |',
             f'| each open stream, after reading 32 MiB through it | {memory["read_bytes_per_stream"] / MIB:.2f} MiB |']
    for record in per_torrent:
        lines.append(f'| each torrent in the session ({record["torrents"]:,} tiny torrents with metadata) | '
                     f'{record["bytes_per_torrent"] / 1024:.1f} KiB |')
    return lines


# The plot ----------------------------------------------------------------------------------------

def nice_step(span, ticks=6):
    raw = span / ticks
    magnitude = 10 ** len(str(int(raw))) / 10 if raw >= 1 else 1
    for step in (1, 2, 5, 10):
        if raw <= step * magnitude:
            return step * magnitude
    return 10 * magnitude


def write_svg(rows, path, title):
    width, height, left, right, top, bottom = 820, 460, 70, 20, 40, 55
    max_s = max(r[0] for r in rows) / 1000
    max_mib = rows[-1][3] / MIB
    sx = lambda s: left + s / max_s * (width - left - right)
    sy = lambda mib: height - bottom - mib / max_mib * (height - top - bottom)
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
           f'font-family="sans-serif" font-size="12">',
           f'<rect width="{width}" height="{height}" fill="white"/>',
           f'<text x="{width / 2}" y="22" text-anchor="middle" font-size="14">{title}</text>']
    step = nice_step(max_s)
    t = 0.0
    while t <= max_s + 1e-9:
        out.append(f'<line x1="{sx(t):.1f}" y1="{top}" x2="{sx(t):.1f}" y2="{height - bottom}" stroke="#ddd"/>')
        out.append(f'<text x="{sx(t):.1f}" y="{height - bottom + 16}" text-anchor="middle">{t:g}</text>')
        t += step
    step = nice_step(max_mib)
    m = 0.0
    while m <= max_mib + 1e-9:
        out.append(f'<line x1="{left}" y1="{sy(m):.1f}" x2="{width - right}" y2="{sy(m):.1f}" stroke="#ddd"/>')
        out.append(f'<text x="{left - 6}" y="{sy(m) + 4:.1f}" text-anchor="end">{m:g}</text>')
        m += step
    out.append(f'<text x="{(left + width - right) / 2}" y="{height - 15}" text-anchor="middle">seconds from the add call</text>')
    out.append(f'<text x="18" y="{(top + height - bottom) / 2}" text-anchor="middle" '
               f'transform="rotate(-90 18 {(top + height - bottom) / 2})">MiB of the file</text>')
    for column, colour, label in ((2, '#1f77b4', 'downloaded (engine)'), (1, '#d62728', 'read (stream position)')):
        points = ' '.join(f'{sx(r[0] / 1000):.1f},{sy(r[column] / MIB):.1f}' for r in rows)
        out.append(f'<polyline fill="none" stroke="{colour}" stroke-width="2" points="{points}"/>')
    for i, (colour, label) in enumerate((('#1f77b4', 'downloaded (engine)'), ('#d62728', 'read (stream position)'))):
        y = top + 16 + i * 18
        out.append(f'<line x1="{left + 14}" y1="{y - 4}" x2="{left + 40}" y2="{y - 4}" stroke="{colour}" stroke-width="2"/>')
        out.append(f'<text x="{left + 46}" y="{y}">{label}</text>')
    out.append('</svg>')
    with open(path, 'w') as svg:
        svg.write('\n'.join(out) + '\n')


# The page ----------------------------------------------------------------------------------------

def machine_lines():
    cpu = 'unknown CPU'
    with open('/proc/cpuinfo') as info:
        for line in info:
            if line.startswith('model name'):
                cpu = line.split(':', 1)[1].strip()
                break
    node = subprocess.run(['node', '--version'], capture_output=True, text=True).stdout.strip()
    lt = subprocess.run(['pkg-config', '--modversion', 'libtorrent-rasterbar'], capture_output=True, text=True).stdout.strip()
    with open(os.path.join(HERE, 'webtorrent', 'node_modules', 'webtorrent', 'package.json')) as package:
        webtorrent = json.load(package)['version']
    return (f'{os.cpu_count()} cores ({cpu}), {platform.system()} {platform.release()}; libtorrent-rasterbar {lt}, '
            f'WebTorrent {webtorrent} on Node.js {node}')


def write_page(data, path, plot_name):
    runs, elapsed_s = data['runs'], data['elapsed_s']
    sizes = ', '.join(f'`{name}` {mib} MiB in {kib} KiB pieces ({mib * 1024 // kib:,} pieces'
                      + (f', {files[0]} files of equal size' if files else '') + ')'
                      + (f', seeder limited to {limit // 1024} MiB/s' if limit >= 1024 else
                         f', seeder limited to {limit} KiB/s' if limit else '')
                      for name, (mib, kib, limit, *files) in TORRENTS.items())
    lines = [
        '# Benchmarks',
        '',
        'Made by `make bench` (builds `bench/` in Release, installs WebTorrent, and runs `bench/run.py` inside '
        f'`scripts/loopback-only.sh`), on {data["date"]} in {elapsed_s / 60:.1f} minutes'
        + (f', on commit {data["commit"]}; load average {data["load"][0]:.1f} at the start and {data["load"][1]:.1f} at the '
           f'end on {os.cpu_count()} cores (the machine is shared)' if 'commit' in data else '')
        + '. The command rewrites this page and the plot, and keeps the sections that runs of their own '
        'write (the stream\'s targets, the swarm lab, the players); each of those names its command, commit and load.',
        '',
        f'Machine: {machine_lines()}.',
        '',
        f'Setup: one seeder process (libtorrent, its tick at {SEEDER_TICK_MS} ms: the engine hands out an upload limit\'s '
        'quota once per tick) on 127.0.0.1 seeds every torrent; each download starts from an '
        f'empty directory on {data.get("downloads_to", "the disk")} with the magnet link (carrying the seeder as `x.pe`; WebTorrent gets it through `addPeer`). '
        'All engines use **TCP** (uTP off everywhere, WebRTC, DHT, trackers and LSD off). libtorrent alone and the '
        'library run the engine with libtorrent\'s default settings, the torrent started at the add. Torrents: ' + sizes + '. '
        f'Every figure is the median of {runs} runs, with minimum and maximum in brackets; each run measures both '
        'sides of its ratio, the engines in a rotating order.',
        '',
        '## Figures',
        '',
        '| # | Figure | Kessling | Reference | Ratio or difference, median (min–max) | Target | Result |',
        '|---|---|---|---|---|---|---|',
    ]
    for row in figure_rows(data):
        lines.append('| ' + ' | '.join(row) + ' |')
    lines += ['', 'Memory (figure 6):', ''] + memory_lines(data)
    lines += ['', '## Absolute numbers', ''] + absolute_tables(data)
    lines += ['', '## One streaming run', '',
              f'![Stream position and download progress over time]({plot_name})', '',
              'The `limited` torrent read through `TorrentStream` as fast as it arrives: the red line is the reader\'s '
              'position, the blue one the bytes of the file the engine holds, wherever they lie (a reader waits '
              'where a piece before them is still missing).', '']
    with open(os.path.join(HERE, 'notes.md')) as notes:
        lines += [notes.read().rstrip(), '']
    lines += ([''] + session_bench.section(data['session']) + ['']) if 'session' in data else session_bench.kept_section(path)
    lines += http_load_lines(data.get('http_load'))
    lines += kept_sections(path)
    with open(path, 'w') as page:
        page.write('\n'.join(lines))


def kept_section(path, begin, end):
    """A section of the page that another command writes, between its marker lines, as the page
    holds it: a whole run keeps it."""
    try:
        with open(path) as page:
            text = page.read()
    except OSError:
        return []
    if begin not in text or end not in text:
        return []
    return ['', text[text.index(begin):text.index(end) + len(end)], '']


def kept_sections(path):
    """The sections made by runs of their own: the stream's targets, the swarm lab, the players."""
    for folder in ('swarm', 'players'):
        sys.path.insert(0, os.path.join(HERE, folder))
    import players
    import report
    return (kept_section(path, STREAM_BEGIN, STREAM_END) + kept_section(path, report.BEGIN, report.END)
            + kept_section(path, players.BEGIN, players.END))


# The HTTP server's section lies between these, so that `make bench-http` can rewrite it alone.
HTTP_BEGIN, HTTP_END = '<!-- http-load: written by bench/run.py -->', '<!-- /http-load -->'


def http_load_runs(build, runs):
    """The HTTP server's load benchmark; it makes, serves and reads its own file, no seeder."""
    program = os.path.join(build, 'bench', 'bench_http_load')

    def one(extra=()):
        work = tempfile.mkdtemp(prefix='http-load-', dir='/dev/shm' if os.access('/dev/shm', os.W_OK) else None)
        try:
            lines = run_json([program, '--dir', os.path.join(work, 'load')] + list(extra), timeout=600)
        finally:
            shutil.rmtree(work, ignore_errors=True)
        merged = {}
        for line in lines:
            merged.update(line)
        return merged

    results = []
    load = os.getloadavg()[0]
    for run in range(runs):
        log(f'http load run {run + 1} of {runs}')
        results.append(one())
    log('http load run with the allocator\'s defaults')
    return {'runs': results, 'allocator_defaults': one(['--allocator-defaults', '1']), 'load_average': load,
            'date': datetime.date.today().isoformat()}


def http_load_lines(data):
    if not data:
        return []
    runs = data['runs']
    first = runs[0]
    defaults_peak = data['allocator_defaults']['server_peak_anon_kib'] / 1024
    probe_max = [run['probe_max_ms'] for run in runs]
    probe_p50 = [run['probe_p50_ms'] for run in runs]
    per_connection = [(run['server_anon_with_stalled_kib'] - run['server_anon_kib']) / max(1, run['stalled_held_by_server'])
                      for run in runs]
    rate = [run['bytes_read'] / MIB / (run['read_ms'] / 1000) for run in runs]
    peak_anon = [run['server_peak_anon_kib'] / 1024 for run in runs]
    peak_rss = [run['server_peak_rss_kib'] / 1024 for run in runs]
    base_anon = [run['server_anon_kib'] / 1024 for run in runs]
    wrong = sum(run['wrong_bytes'] for run in runs)
    failed = sum(run['failed_requests'] + run['probe_failures'] for run in runs)
    return [
        HTTP_BEGIN,
        '## `kessling serve` under load',
        '',
        f'`bench_http_load` (bench/http_load.cpp), {len(runs)} runs on {data["date"]}, with the machine shared by other '
        f'work (load average {data["load_average"]:.1f} on {os.cpu_count()} cores when they began): one process holds a session that seeds a complete '
        f'{first["file_mib"]} MiB file (256 KiB pieces) and the tool\'s HTTP server on 127.0.0.1; a second process '
        '(forked first, so that the server process\'s memory is the server\'s) is the clients. '
        f'First {first["stalled"]} connections each send half a request (`GET /files/0 HTTP/1.1`, `Host`, `Range: by`) '
        f'and stall, while {first["probes"]} probes, one after another on new connections, time a well-formed '
        '64 KiB range GET from connect to last byte. Then the stalled ones close and '
        f'{first["clients"]} clients each read the whole file in ranges of 16 KiB to 4 MiB in a random order over '
        'kept-alive connections, every byte compared with the file.',
        '',
        '| Figure | Median (min–max) | Target | Result |',
        '|---|---|---|---|',
        f'| Stalled connections the server held at once | {fmt_spread([run["stalled_held_by_server"] for run in runs], 0)} | '
        f'{first["stalled"]} | {verdict(all(run["stalled_held_by_server"] == run["stalled"] for run in runs), "not all held")} |',
        f'| Probe GET with them open, slowest of {first["probes"]} | {fmt_spread(probe_max, 1, " ms")} | < 200 ms | '
        f'{verdict(max(probe_max) < 200, "over 200 ms")} |',
        f'| Probe GET, median of {first["probes"]} | {fmt_spread(probe_p50, 1, " ms")} | | |',
        f'| Server memory per stalled connection (anonymous) | {fmt_spread(per_connection, 1, " KiB")} | | |',
        f'| Bytes read by the {first["clients"]} clients | {fmt_spread([run["bytes_read"] / MIB for run in runs], 0, " MiB")} | '
        f'{first["clients"]} × {first["file_mib"]} MiB | {verdict(all(run["bytes_read"] == run["clients"] * run["file_mib"] * MIB for run in runs), "short")} |',
        f'| Wrong bytes, failed requests (all runs) | {wrong}, {failed} | 0, 0 | {verdict(wrong == 0 and failed == 0, "not 0")} |',
        f'| Rate of all clients together | {fmt_spread(rate, 0, " MiB/s")} | | |',
        f'| Server process, anonymous memory before the load | {fmt_spread(base_anon, 0, " MiB")} | | |',
        f'| Server process, peak anonymous memory while the clients read | {fmt_spread(peak_anon, 0, " MiB")} | bounded | |',
        f'| Server process, peak resident set while the clients read | {fmt_spread(peak_rss, 0, " MiB")} | | |',
        '',
        'The server keeps every connection on an event loop (Boost.Asio, the head parsed by Boost.Beast) and writes '
        'its answer there too, asynchronously, so a connection costs a socket and a few KiB, never a thread. What '
        'blocks runs on a pool of 40 threads beside the loop: deciding the answer (a snapshot of the torrent), '
        'opening its stream and each Read, which waits for pieces; the pool hands every chunk (up to 256 KiB) back to '
        'the connection, which writes it while the next is read. A client that goes is seen by the read waiting on '
        'its socket or by a write failing, and its pending Read ends at once. '
        'cpp-httplib, which the server used before, holds one of its 32 worker threads for each connection as long as '
        'the connection lives (that is its design), so 32 stalled connections kept every other request waiting for a '
        'worker until their read time-out: a limit per '
        'client address would not have helped here, where every client is 127.0.0.1, nor behind a NAT. A head must '
        'be complete within 10 s of the connection (or of the previous answer), at most 4096 connections are open '
        'at once, 256 requests answered at once and 32 streams open at once (further requests wait for one, in '
        'order; each stream has at most one step on the pool, so the 8 threads beyond the 32 always take the quick '
        'steps): the memory bound is about 32 × the stream\'s 8 MiB buffer plus a few KiB per connection, which is '
        'what the peak above shows. Large blocks go back to the system when freed (`mallopt(M_MMAP_THRESHOLD, 1 MiB)` in '
        f'`PrepareServingProcess`): one more run with the allocator\'s defaults peaked at {defaults_peak:.0f} MiB of '
        'anonymous memory, the freed stream buffers kept in per-thread arenas.',
        HTTP_END,
        '',
    ]


def replace_section(path, lines):
    """Rewrites the HTTP server's section of a page in place (appends it when it is missing)."""
    text = open(path).read() if os.path.exists(path) else ''
    block = '\n'.join(lines).rstrip('\n')
    if HTTP_BEGIN in text and HTTP_END in text:
        text = text[:text.index(HTTP_BEGIN)] + block + text[text.index(HTTP_END) + len(HTTP_END):]
    else:
        text = text.rstrip('\n') + '\n\n' + block
    with open(path, 'w') as page:
        page.write(text.rstrip('\n') + '\n')


# The stream scheduler's section ------------------------------------------------------------------
# `bench/run.py --stream-only --old-build DIR` measures the stream against libtorrent alone doing
# the ideal, and against the stream as it was (the bench programs of an older build), in the same
# runs, and rewrites this section of the page alone; a full run keeps it.

STREAM_BEGIN, STREAM_END = '<!-- stream section: begin -->', '<!-- stream section: end -->'
STREAM_TORRENTS = ('big', 'limited', 'many', 'slow', 'open', 'pair')
STREAM_SEEKS = {'limited': 12, 'slow': 8}
STREAM_DOWNLOADS = ('big', 'limited', 'slow')
# Each of two readers of one file reads half of it, one from the start and one from the middle.
TWO_READERS_BYTES = TORRENTS['open'][0] // 2 * MIB


def stream_engines(bench):
    return ('libtorrent', 'kessling') + (('before',) if bench.old_bin else ())


def stream_program(bench, engine, name):
    return os.path.join(bench.old_bin if engine == 'before' else bench.bin, name)


def stream_measure(bench, runs):
    results = {'download': {t: [] for t in STREAM_DOWNLOADS}, 'seek': {t: [] for t in STREAM_SEEKS},
               'readers': [], 'files': [], 'reopen': [], 'complete': {}, 'calls': {}}
    engines = stream_engines(bench)
    streams = [e for e in engines if e != 'libtorrent']
    for run in range(runs):
        order = engines[run % len(engines):] + engines[:run % len(engines)]
        for torrent in STREAM_DOWNLOADS:
            results['download'][torrent].append({e: bench.fresh_download(e, 'download', torrent) for e in order})
        for torrent, count in STREAM_SEEKS.items():
            info = bench.seeder.torrents[torrent]
            rng = random.Random(run)
            low, high = (int(info['size'] * f) for f in SEEK_REGION)
            targets = ','.join(str(rng.randrange(low, high)) for _ in range(count))
            results['seek'][torrent].append({e: bench.fresh_download(e, 'seek', torrent, ['--targets', targets]) for e in order})
        results['readers'].append({e: {n: bench.fresh_download(e, 'readers', 'open', ['--count', str(n), '--bytes', str(TWO_READERS_BYTES)])
                                       for n in (1, 2)} for e in streams})
        results['files'].append({e: {kind: bench.fresh_download(e, 'files', 'pair', ['--files', files])
                                     for kind, files in (('alone', '0'), ('together', '0,1'))} for e in streams})
        results['reopen'].append({e: {kind: bench.fresh_download(e, 'reopen', 'limited', ['--at', '0.75'] + extra)
                                      for kind, extra in (('fresh', ['--fresh']), ('after', []))} for e in streams})
        log(f'stream run {run + 1}: ' + ', '.join(
            f'{e} first byte {results["download"]["limited"][-1][e]["first_byte_after_metadata_ms"]:.0f} ms' for e in engines))
    for e in streams:
        results['complete'][e] = run_json([stream_program(bench, e, 'bench_stream'), 'read-complete', '--torrent',
                                           bench.seeder.torrents['big']['torrent_file'], '--data',
                                           os.path.dirname(bench.seeder.torrents['big']['data_file']), '--runs', str(runs)])[-1]
        calls = {}
        for torrent in ('big', 'limited'):
            calls[torrent] = []
            for _ in range(runs):
                save = bench.fresh_dir()
                try:
                    calls[torrent].append(run_json([stream_program(bench, e, 'bench_engine_calls'), '--magnet',
                                                    bench.seeder.torrents[torrent]['magnet'], '--save', save])[-1])
                finally:
                    shutil.rmtree(save, ignore_errors=True)
        for torrent in ('big', 'many'):
            info = bench.seeder.torrents[torrent]
            calls[f'{torrent} complete'] = [run_json([stream_program(bench, e, 'bench_engine_calls'), '--torrent', info['torrent_file'],
                                                      '--data', os.path.dirname(info['data_file'])])[-1] for _ in range(runs)]
        results['calls'][e] = calls
    return results


def p90(values):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(0.9 * (len(ordered) - 1))))]


def stream_lines(data, engines):
    before = 'before' in engines
    head = ('| Figure | stream now | stream before | libtorrent alone or reference | now against the reference, median (min–max) '
            '| Target | Result |')
    lines = [head, '|---|---|---|---|---|---|---|']

    def cell(values, digits=0):
        return fmt_spread(values, digits) if values else '–'

    def row(what, now, old, reference, compared, target, met, miss):
        lines.append(f'| {what} | {now} | {old if before else "not measured"} | {reference} | {compared} | {target} | '
                     f'{verdict(met, miss)} |')

    labels = {'big': 'unlimited seeder', 'limited': 'seeder at 16 MiB/s', 'slow': 'seeder at 500 KiB/s'}
    for torrent in STREAM_DOWNLOADS:
        runs = data['download'][torrent]
        get = lambda e: [r[e]['first_byte_after_metadata_ms'] for r in runs] if e in runs[0] else []
        diffs = [a - b for a, b in zip(get('kessling'), get('libtorrent'))]
        row(f'first byte after metadata (StreamFile and first Read), {labels[torrent]}: ms', cell(get('kessling')),
            cell(get('before')), cell(get('libtorrent')), fmt_spread(diffs, 0, ' ms'), '≤ +20 ms',
            statistics.median(diffs) <= 20, f'{statistics.median(diffs) - 20:.0f} ms beyond')
        # The metadata comes at different times to the two sessions; from the add both clocks start alike.
        added = lambda e: [r[e]['first_byte_ms'] for r in runs] if e in runs[0] else []
        diffs = [a - b for a, b in zip(added('kessling'), added('libtorrent'))]
        row(f'the same from the add call: ms', cell(added('kessling')), cell(added('before')), cell(added('libtorrent')),
            fmt_spread(diffs, 0, ' ms'), '≤ +20 ms', statistics.median(diffs) <= 20, f'{statistics.median(diffs) - 20:.0f} ms beyond')
    for torrent in STREAM_SEEKS:
        runs = data['seek'][torrent]
        every = lambda e: [ms for r in runs for ms in r[e]['seek_ms']] if e in runs[0] else []
        medians = lambda e: [statistics.median(r[e]['seek_ms']) for r in runs if r[e]['seek_ms']] if e in runs[0] else []
        now, ref = every('kessling'), every('libtorrent')
        if not now or not ref:
            continue
        d50 = statistics.median(now) - statistics.median(ref)
        d90 = p90(now) - p90(ref)
        row(f'first byte after a seek to a piece not held, {labels[torrent]}: median ms of all seeks ({len(now)} / '
            f'{len(every("before")) or "–"} / {len(ref)})', f'{statistics.median(now):.0f}',
            f'{statistics.median(every("before")):.0f}' if every('before') else '–', f'{statistics.median(ref):.0f}',
            f'{d50:+.0f} ms', '≤ +20 ms', d50 <= 20, f'{d50 - 20:.0f} ms beyond')
        row(f'the same, 90th percentile: ms', f'{p90(now):.0f}', f'{p90(every("before")):.0f}' if every('before') else '–',
            f'{p90(ref):.0f}', f'{d90:+.0f} ms', '≤ +100 ms', d90 <= 100, f'{d90 - 100:.0f} ms beyond')
    for torrent in ('big', 'limited'):
        runs = data['download'][torrent]
        get = lambda e: [r[e]['complete_ms'] for r in runs] if e in runs[0] else []
        ratios = [b / a for a, b in zip(get('kessling'), get('libtorrent'))]
        row(f'whole file streamed, {labels[torrent]}: ms from the add', cell(get('kessling')), cell(get('before')),
            cell(get('libtorrent')), fmt_spread(ratios) + ' × libtorrent\'s speed', '≥ 1.00 ×', statistics.median(ratios) >= 1.0,
            f'{(1 - statistics.median(ratios)) * 100:.1f}% under')
    now = data['complete']['kessling']
    ratios = [a / b for a, b in zip(now['stream_mibps'], now['pread_mibps'])]
    old = data['complete'].get('before')
    row(f'complete file, {now["pieces"]:,} pieces: MiB/s', cell(now['stream_mibps']), cell(old['stream_mibps']) if old else '–',
        cell(now['pread_mibps']) + ' (pread)', fmt_spread(ratios) + ' × pread', '≥ 0.90 ×', statistics.median(ratios) >= 0.9,
        f'{(1 - statistics.median(ratios) / 0.9) * 100:.1f}% under')
    def ratio_row(what, ours, old, reference, target):
        ratios = [a / b for a, b in zip(ours, reference)]
        old_ratios = [a / b for a, b in zip(*old)] if old else []
        row(what, fmt_spread(ratios), fmt_spread(old_ratios) if old_ratios else '–',
            f'one alone: {cell(reference, 1)} MiB/s', fmt_spread(ratios), f'≥ {target:.2f}',
            statistics.median(ratios) >= target, f'{(1 - statistics.median(ratios) / target) * 100:.1f}% under')

    def figures(key, kind, pick):
        return {e: [pick(r[e][kind]) for r in data[key]] for e in data[key][0]}

    def before(now, reference):
        return (now['before'], reference['before']) if 'before' in now else None

    size = TORRENTS['open'][0]
    one = figures('readers', 1, lambda f: f['mibps'][0])
    two = figures('readers', 2, lambda f: min(f['mibps']))
    ratio_row(f'two readers of one file ({size} MiB, unlimited seeder; half of it each, from 0 and from 50 %): the '
              'slower one\'s MiB/s over one reader alone\'s', two['kessling'], before(two, one), one['kessling'], 0.4)
    alone = figures('files', 'alone', lambda f: f['mibps'][0])
    together = figures('files', 'together', lambda f: f['together_mibps'])
    each = figures('files', 'together', lambda f: min(f['mibps']))
    files = f'two files of one torrent ({TORRENTS["pair"][0] // 2} MiB each, unlimited seeder) read whole at once'
    ratio_row(f'{files}: MiB/s of both together over one file read alone', together['kessling'], before(together, alone),
              alone['kessling'], 0.8)
    ratio_row(f'{files}: the slower one\'s MiB/s over one file read alone', each['kessling'], before(each, alone),
              alone['kessling'], 0.3)
    longest = {e: [max(f[e]['together'].get('longest_read_ms', []) + f[e]['alone'].get('longest_read_ms', [])
                       + q[e][2].get('longest_read_ms', []) + q[e][1].get('longest_read_ms', []) or [0])
                   for f, q in zip(data['files'], data['readers'])] for e in data['files'][0]}
    worst = max(longest['kessling'])
    row('longest single Read of 256 KiB in the two rows above and in their one-alone runs (the seeder connected '
        'throughout): ms, the slowest run', f'{worst:.0f}', f'{max(longest["before"]):.0f}' if 'before' in longest else '–',
        '–', '–', '≤ 1000 ms', worst <= 1000, f'{worst - 1000:.0f} ms beyond')
    fresh = {e: [r[e]['fresh']['first_byte_ms'] for r in data['reopen']] for e in data['reopen'][0]}
    after = {e: [r[e]['after']['first_byte_ms'] for r in data['reopen']] for e in data['reopen'][0]}
    diffs = [a - f for a, f in zip(after['kessling'], fresh['kessling'])]
    old_diffs = [a - f for a, f in zip(after.get('before', []), fresh.get('before', []))]
    row('a stream opened at 75 % right after another (8 MiB read from the start) was released: first byte ms, after − fresh session',
        fmt_spread(diffs, 0, ' ms'), fmt_spread(old_diffs, 0, ' ms') if old_diffs else '–',
        f'fresh: {cell(fresh["kessling"])} ms', fmt_spread(diffs, 0, ' ms'), '≤ +100 ms', statistics.median(diffs) <= 100,
        f'{statistics.median(diffs) - 100:.0f} ms beyond')
    labels = {'big': 'while it downloads, unlimited', 'limited': 'while it downloads, seeder at 16 MiB/s',
              'big complete': 'complete file, 1,024 pieces', 'many complete': 'complete file, 16,384 pieces'}
    for name, label in labels.items():
        now = [r['calls_per_mib'] for r in data['calls']['kessling'][name]]
        old = [r['calls_per_mib'] for r in data['calls']['before'][name]] if 'before' in data['calls'] else []
        met = not old or statistics.median(now) <= statistics.median(old)
        row(f'engine calls per MiB streamed, {label}', cell(now, 2), cell(old, 2), '–', '–', '≤ before', met,
            'more than before')
    return lines


def stream_page_lines(data):
    engines = data['engines']
    lines = [STREAM_BEGIN, '## The stream against libtorrent alone on loopback: the targets', '',
             'Made by `python3 bench/run.py --stream-only' + (' --old-build DIR' if 'before' in engines else '')
             + '` (inside `scripts/loopback-only.sh`), on '
             f'{data["date"]}, {data["runs"]} runs, on commit {data.get("commit", "?")}; {data["note"]}'
             + (f' (load average {data["load"][0]:.1f} at the start, {data["load"][1]:.1f} at the end, on '
                f'{os.cpu_count()} cores)' if 'load' in data else '') + '. libtorrent alone does the ideal: sequential download, top '
             'priority and a deadline of 0 on the piece under the reader, waiting on its alert. '
             + ('"Before" is the stream of an older build (its own bench programs) measured in the same runs, seeders '
                'shared. ' if 'before' in engines else '"Before" (the stream of an older build, `--old-build DIR`) was not '
                'measured in this run. ')
             + f'Torrents as above, plus `slow`: {TORRENTS["slow"][0]} MiB in {TORRENTS["slow"][1]} KiB pieces, seeder at '
             f'{TORRENTS["slow"][2]} KiB/s; `open`: {TORRENTS["open"][0]} MiB in {TORRENTS["open"][1]} KiB pieces, '
             f'unlimited; `pair`: two files of {TORRENTS["pair"][0] // 2} MiB in one torrent of {TORRENTS["pair"][1]} KiB '
             f'pieces, unlimited. One seeder on 127.0.0.1 (its tick at {SEEDER_TICK_MS} ms) seeds them all and stays connected to every download, so the '
             'longest single Read is a Read blocked while its piece\'s peer was connected.', '']
    lines += stream_lines(data['results'], engines)
    lines += ['', STREAM_END]
    return lines


def stream_only(args):
    require_loopback_only()
    work = os.path.join(os.path.abspath(args.build), 'bench-work')
    os.makedirs(work, exist_ok=True)
    memory = '/dev/shm' if os.access('/dev/shm', os.W_OK) else work
    downloads = tempfile.mkdtemp(prefix='kessling-bench-', dir=memory)
    bench = Bench(os.path.abspath(args.build), downloads, os.path.abspath(args.old_build) if args.old_build else None)
    try:
        log('starting the seeder')
        bench.seeder = seeder_of(os.path.join(bench.bin, 'bench_seeder'), os.path.join(work, 'seed'), STREAM_TORRENTS)
        try:
            load_start = os.getloadavg()[0]
            data = {'runs': args.runs, 'date': datetime.date.today().isoformat(), 'engines': stream_engines(bench),
                    'note': args.note, 'results': stream_measure(bench, args.runs),
                    'commit': subprocess.run(['git', '-C', ROOT, 'log', '-1', '--format=%h'], capture_output=True,
                                             text=True).stdout.strip(),
                    'load': (load_start, os.getloadavg()[0])}
        finally:
            bench.seeder.stop()
    finally:
        shutil.rmtree(downloads, ignore_errors=True)
    with open(os.path.join(work, 'stream-results.json'), 'w') as out:
        json.dump(data, out, indent=1)
    page = os.path.join(args.docs, 'benchmarks.md')
    with open(page) as existing:
        text = existing.read()
    section = '\n'.join(stream_page_lines(data))
    if STREAM_BEGIN in text and STREAM_END in text:
        text = text[:text.index(STREAM_BEGIN)] + section + text[text.index(STREAM_END) + len(STREAM_END):]
    else:
        text = text.rstrip() + '\n\n' + section + '\n'
    with open(page, 'w') as out:
        out.write(text)
    log(f'wrote the stream section of {page}')


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument('--build', required=True, help='the Release build directory with bench/ in it')
    parser.add_argument('--docs', default=os.path.join(ROOT, 'docs'))
    parser.add_argument('--runs', type=int, default=5)
    parser.add_argument('--stream-only', action='store_true',
                        help='measure the stream section alone and rewrite only that section of the page')
    parser.add_argument('--old-build', help='with --stream-only: a Release build of the stream to compare with')
    parser.add_argument('--note', default='the machine was shared with other work while it ran',
                        help='with --stream-only: what to say of the machine\'s load')
    parser.add_argument('--report-only', action='store_true',
                        help='rewrite the page and the plot from the last run\'s results (after editing notes.md)')
    parser.add_argument('--only-http', action='store_true',
                        help='run only the HTTP server\'s load benchmark and rewrite only its section of the page')
    args = parser.parse_args()
    if args.only_http:
        require_loopback_only()
        page = os.path.join(args.docs, 'benchmarks.md')
        replace_section(page, http_load_lines(http_load_runs(os.path.abspath(args.build), args.runs)))
        log(f'rewrote the HTTP section of {page}')
        return
    if args.stream_only:
        stream_only(args)
        return
    work = os.path.join(os.path.abspath(args.build), 'bench-work')
    results_path, trace_path = os.path.join(work, 'results.json'), os.path.join(work, 'trace.csv')
    if args.report_only:
        with open(results_path) as results:
            data = json.load(results)
    else:
        data = measure(args, work, trace_path)
        with open(results_path, 'w') as results:
            json.dump(data, results, indent=1)
    os.makedirs(args.docs, exist_ok=True)
    plot_name = 'stream-run.svg'
    write_svg(read_trace(trace_path), os.path.join(args.docs, plot_name),
              'Streaming 64 MiB from a seeder limited to 16 MiB/s (TCP, loopback)')
    write_page(data, os.path.join(args.docs, 'benchmarks.md'), plot_name)
    log(f'wrote {os.path.join(args.docs, "benchmarks.md")}')


def measure(args, work, trace_path):
    require_loopback_only()
    started = time.monotonic()
    os.makedirs(work, exist_ok=True)
    # Downloads go to memory where there is a tmpfs: on disk, the kernel's writeback of the
    # previous downloads' pages made whole-file times swing by up to 70 % between runs.
    memory = '/dev/shm' if os.access('/dev/shm', os.W_OK) else work
    downloads = tempfile.mkdtemp(prefix='kessling-bench-', dir=memory)
    data = {'runs': args.runs, 'date': datetime.date.today().isoformat(),
            'downloads_to': 'a tmpfs (/dev/shm)' if memory == '/dev/shm' else 'the disk',
            'commit': subprocess.run(['git', '-C', ROOT, 'log', '-1', '--format=%h'], capture_output=True,
                                     text=True).stdout.strip()}
    load_start = os.getloadavg()[0]
    try:
        measure_into(data, args, work, Bench(os.path.abspath(args.build), downloads), trace_path)
    finally:
        shutil.rmtree(downloads, ignore_errors=True)
    data['elapsed_s'] = time.monotonic() - started
    data['load'] = (load_start, os.getloadavg()[0])
    log(f'measured in {data["elapsed_s"] / 60:.1f} minutes')
    return data


def measure_into(data, args, work, bench, trace_path):
    log('starting the seeder (makes and checks the files the first time)')
    bench.seeder = seeder_of(os.path.join(bench.bin, 'bench_seeder'), os.path.join(work, 'seed'))
    try:
        data['streaming'] = {torrent: bench.streaming_runs(torrent, args.runs) for torrent in ('big', 'limited')}
        data['seeks'] = bench.seek_runs(args.runs)
        log('reading complete files')
        data['read_complete'] = [bench.read_complete(torrent, args.runs) for torrent in ('big', 'many')]
        log('engine calls')
        data['engine_calls'] = bench.engine_calls(args.runs)
        data['memory'] = bench.memory()
        log('plot run')
        bench.trace(trace_path)
    finally:
        bench.seeder.stop()
    data['http_load'] = http_load_runs(bench.build, args.runs)
    data['queries'] = []
    for count in QUERY_SIZES:
        log(f'queries with {count} torrents')
        data['queries'] += bench.queries(count, args.runs)
    log('the session: events, start, first connection, disk I/O')
    data['session'] = session_bench.measure(bench.bin, os.path.join(work, 'seed-session'), bench.downloads, args.runs)


if __name__ == '__main__':
    main()
