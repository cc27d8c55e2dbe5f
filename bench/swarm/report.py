"""The swarm lab's section of docs/benchmarks.md and its plots, from the results of bench/swarm/lab.py.

The section sits between two marker lines, so `make bench` (which rewrites the rest of the page)
and `make bench-swarm` each keep the other's part.
"""

import os
import statistics

MIB = 1 << 20
BEGIN = '<!-- swarm lab: written by make bench-swarm -->'
END = '<!-- end of the swarm lab -->'
ENGINES = ('kessling', 'libtorrent', 'webtorrent')
NAMES = {'kessling': 'stream', 'libtorrent': 'libtorrent alone', 'webtorrent': 'WebTorrent'}
CLIENT_NAMES = {'libtorrent': 'libtorrent 2.0', 'transmission': 'Transmission 3.00', 'aria2': 'aria2 1.36'}
COLOURS = {'playing': None, 'stalled': '#d62728', 'seeking': '#ff7f0e', 'starting': '#999999'}
HERE = os.path.dirname(os.path.abspath(__file__))


def spread(values, digits=0, unit=''):
    values = [v for v in values if v is not None]
    if not values:
        return '–'
    return (f'{statistics.median(values):.{digits}f}{unit} '
            f'({min(values):.{digits}f}–{max(values):.{digits}f})')


def by_engine(data, scenario):
    runs = {engine: {} for engine in ENGINES}
    for result in data['results']:
        if result.get('scenario', scenario) == scenario and result['engine'] in runs:
            runs[result['engine']][result['run']] = result
    return runs


def run_seek(result):
    seeks = result['seek_to_playing_ms']
    return statistics.median(seeks) if seeks else None


def run_fetched_seek(result):
    # Seeks to a piece the engine did not hold yet; a seek cut short by the run's end has no time.
    if 'seek_held' not in result:
        return None
    seeks = [ms for ms, held in zip(result['seek_to_playing_ms'], result['seek_held']) if not held]
    return statistics.median(seeks) if seeks else None


def held_seeks(result):
    return sum(result['seek_held']) if 'seek_held' in result else None


METRICS = (
    ('first byte, ms from the add', lambda r: r['first_byte_ms'], 0),
    ('playing (5 s buffered), ms from the add', lambda r: r['playing_ms'], 0),
    ('seek to playing again, ms (median of the run\'s 5 seeks)', run_seek, 0),
    ('… of the seeks to a piece not held yet, ms (median of the run\'s)', run_fetched_seek, 0),
    ('seeks to a piece held already (of 5)', held_seeks, 0),
    ('stalls per minute of play', lambda r: r['stalls_per_min'], 2),
    ('stalled seconds per minute of play', lambda r: r['stalled_s_per_min'], 2),
    ('stalled seconds over the run\'s 2 minutes of play', lambda r: r['stalled_s'], 1),
    ('downloaded and never read (waste), MiB', lambda r: r['waste_bytes'] / MIB, 0),
    ('downloaded, MiB', lambda r: r['downloaded_bytes'] / MIB, 0),
    ('peak anonymous resident memory, MiB', lambda r: r['peak_anon_bytes'] / MIB, 0),
)


def engine_median(runs, engine, metric):
    values = [v for v in (metric(r) for r in runs[engine].values()) if v is not None]
    return statistics.median(values) if values else None


def target_rows(scenario, runs):
    """The targets against the better of libtorrent alone and WebTorrent, each engine's median of
    its runs: stalled time no more than the better (0 where either has 0), seeks to a piece not
    held and time to playing within 0.8 × the better, waste within the better + 10 %."""
    rows = []
    name = scenario['name']
    figures = (('stalled seconds per minute of play', lambda r: r['stalled_s_per_min'], 2, 1.0),
               ('seek to playing again, seeks to a piece not held, ms', run_fetched_seek, 0, 0.8),
               ('time to playing, ms from the add', lambda r: r['playing_ms'], 0, 0.8),
               ('downloaded and never read (waste), MiB', lambda r: r['waste_bytes'] / MIB, 0, 1.1))
    for label, metric, digits, factor in figures:
        medians = {e: engine_median(runs, e, metric) for e in ENGINES}
        if medians['kessling'] is None:
            continue
        others = [v for e, v in medians.items() if e != 'kessling' and v is not None]
        if not others:
            continue
        better = min(others)
        limit = better * factor
        ours = medians['kessling']
        target = ('≤ the better' if factor == 1.0 else f'≤ {factor:g} × the better') + f' ({limit:.{digits}f})'
        met = ours <= limit + (0.005 if digits == 2 else 0.5)
        if met:
            result = 'met'
        elif limit > 0:
            result = f'**missed**: {(ours / limit - 1) * 100:.0f} % over'
        else:
            result = f'**missed**: {ours:.{digits}f} against 0'
        cells = [f'{medians[e]:.{digits}f}' if medians[e] is not None else '–' for e in ENGINES]
        rows.append((name, label, *cells, target, result))
    return rows


def lab_lines(data, scenario, runs):
    name = scenario['name']
    plan = scenario['plan']
    idle = [ms for lab in data['labs'] if lab['scenario'] == name for ms in (lab['idle_rtt_ms'] or [])]
    loaded = [ms for engine in ENGINES for r in runs[engine].values() for ms in (r.get('rtt_under_load_ms') or [])]
    uploads = [sum(r['peer_upload_bytes_per_s']) / MIB for engine in ENGINES for r in runs[engine].values()]
    rates = [r['downloaded_bytes'] / MIB / r['elapsed_s'] for engine in ENGINES for r in runs[engine].values()]
    window = [r['peer_upload_window_bytes_per_s'] for engine in ENGINES for r in runs[engine].values()
              if r.get('peer_upload_window_bytes_per_s')]
    early = [sum(w) / MIB for w in window]
    fastest = [max(w) / MIB for w in window]
    partial = [p for p in plan if p['have']]
    churn = [p for p in plan if 'leave_s' in p]
    text = [f'Lab: {len(plan)} peers; upload caps {min(p["upload_bytes"] for p in plan) / MIB:.2f}–'
            f'{max(p["upload_bytes"] for p in plan) / MIB:.2f} MiB/s, {scenario["capacity_bytes"] / MIB:.1f} MiB/s in all '
            f'({scenario["full_seed_capacity_bytes"] / MIB:.1f} MiB/s from peers holding the whole file); '
            f'round trips set {spread([p["rtt_ms"] for p in plan])} ms with jitter ±{scenario.get("jitter", 0) * 100:.0f} % '
            f'of each one-way delay']
    if partial:
        text.append(f'{len(partial)} peers hold one run of {spread([p["share"] * 100 for p in partial])} % of the pieces '
                    'each, at different places')
    if churn:
        cycles = len(churn[0].get('outages', [None]))
        text.append(f'{len(churn)} peers leave (every packet dropped) {spread([p["leave_s"] for p in churn])} s after the '
                    f'add and come back {spread([p["away_s"] for p in churn])} s later'
                    + (f', {cycles} times each, {scenario["stay_s"][0]}–{scenario["stay_s"][1]} s back between'
                       if cycles > 1 else ''))
    clients = {}
    for p in plan:
        clients[p.get('client', 'libtorrent')] = clients.get(p.get('client', 'libtorrent'), 0) + 1
    if len(clients) > 1:
        text.append('peers of three implementations: ' + ', '.join(f'{n} {CLIENT_NAMES[c]}' for c, n in clients.items()))
    if 'fast' in scenario:
        text.append(f'{scenario["fast"]["peers"]} of them with an uplink of {scenario["fast"]["upload_mibps"]:g} MiB/s')
    if scenario.get('viewers', 1) > 1:
        text.append(f'{scenario["viewers"]} viewers play at once, one on each file of the torrent, on one engine; '
                    'their figures are added up (seeks of both, stalled seconds over both viewers\' minutes of play, '
                    'waste what the engine took in beyond what both read), time to playing the later one\'s')
    if 'player' in scenario:
        text.append(f'the player reads ahead in bursts, as mpv\'s cache does with a hysteresis: as fast as it can up to '
                    f'{scenario["player"]["ahead_s"]} s of media ahead, then not again until it has less than '
                    f'{scenario["player"]["resume_s"]} s')
    if scenario.get('loss_percent'):
        text.append(f'{scenario["loss_percent"]:g} % of the packets dropped at random in each direction of every peer link')
    measured = (f'Measured (TCP handshake from the leecher, median per peer of 3): round trips '
                f'{spread(idle)} ms idle and {spread(loaded)} ms 30 s into a run, under load. Upload of the peers together '
                f'from 10 to 20 s after the add {spread(early, 1)} MiB/s (the fastest peer {spread(fastest, 2)} MiB/s), '
                f'over the whole run {spread(uploads, 1)} MiB/s; the leecher took in {spread(rates, 1)} MiB/s from the add '
                'to the end of play.')
    return ['; '.join(text) + '.', '', measured]


def scenario_table(runs):
    lines = ['| Per run | ' + ' | '.join(NAMES[e] for e in ENGINES) + ' |', '|---|' + '---|' * len(ENGINES)]
    for label, metric, digits in METRICS:
        cells = [spread([metric(r) for r in runs[e].values()], digits) for e in ENGINES]
        if all(cell == '–' for cell in cells):
            continue
        lines.append(f'| {label} | ' + ' | '.join(cells) + ' |')
    unfinished = {e: sum(1 for r in runs[e].values() if not r['finished']) for e in ENGINES}
    if any(unfinished.values()):
        lines.append('| runs that did not reach 2 minutes of play | ' + ' | '.join(str(unfinished[e]) for e in ENGINES) + ' |')
    return lines


# Plots -------------------------------------------------------------------------------------------

def read_trace(path):
    rows = []
    try:
        with open(path) as trace:
            next(trace)
            for line in trace:
                s, playhead, buffered, state = line.strip().split(',')
                rows.append((float(s), int(playhead), int(buffered), state))
    except (OSError, StopIteration):
        pass
    return rows


def write_svg(path, title, traces, size):
    """Per engine: the position in the file over time with its states shaded, and under it the
    seconds of media the player had read ahead (on a file's scale they would not show)."""
    width, left, right, top = 860, 70, 20, 46
    upper, lower, gap = 120, 44, 40
    panel = upper + 8 + lower
    height = top + len(traces) * (panel + gap) + 10
    max_s = max([rows[-1][0] for _, rows in traces if rows] + [1])
    step = 20 if max_s > 100 else 10
    sx = lambda s: left + s / max_s * (width - left - right)
    max_mib = size / MIB
    ahead_max = 20
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" font-family="sans-serif" font-size="12">',
           f'<rect width="{width}" height="{height}" fill="white"/>',
           f'<text x="{width / 2}" y="18" text-anchor="middle" font-size="14">{title}</text>',
           f'<text x="{width / 2}" y="36" text-anchor="middle" fill="#555">line: position in the file (MiB); strip below: '
           'seconds of media read ahead; red: stalled, orange: after a seek, grey: before playing</text>']
    for index, (engine, rows) in enumerate(traces):
        y0 = top + index * (panel + gap) + 14
        y1 = y0 + upper + 8
        sy = lambda mib: y0 + upper - mib / max_mib * upper
        sa = lambda seconds: y1 + lower - min(seconds, ahead_max) / ahead_max * lower
        out.append(f'<text x="{left}" y="{y0 - 4}" font-weight="bold">{NAMES[engine]}</text>')
        for y, h in ((y0, upper), (y1, lower)):
            out.append(f'<rect x="{left}" y="{y}" width="{width - left - right}" height="{h}" fill="none" stroke="#bbb"/>')
        for mib in (max_mib / 2, max_mib):
            out.append(f'<text x="{left - 6}" y="{sy(mib) + 4:.1f}" text-anchor="end">{mib:.0f}</text>')
        for seconds in (0, ahead_max):
            out.append(f'<text x="{left - 6}" y="{sa(seconds) + 4:.1f}" text-anchor="end">{seconds} s</text>')
        t = 0
        while t <= max_s:
            for y, h in ((y0, upper), (y1, lower)):
                out.append(f'<line x1="{sx(t):.1f}" y1="{y}" x2="{sx(t):.1f}" y2="{y + h}" stroke="#eee"/>')
            out.append(f'<text x="{sx(t):.1f}" y="{y1 + lower + 14}" text-anchor="middle">{t}</text>')
            t += step
        for (s, _, _, state), (s_next, *_) in zip(rows, rows[1:]):
            colour = COLOURS.get(state)
            if colour and s_next > s:
                out.append(f'<rect x="{sx(s):.1f}" y="{y0}" width="{max(sx(s_next) - sx(s), 0.6):.1f}" '
                           f'height="{panel}" fill="{colour}" fill-opacity="0.3"/>')
        ahead = [f'{sx(rows[0][0]):.1f},{sa(0):.1f}'] if rows else []
        ahead += [f'{sx(s):.1f},{sa(max(buffered - playhead, 0) / MIB):.1f}' for s, playhead, buffered, _ in rows]
        if rows:
            ahead.append(f'{sx(rows[-1][0]):.1f},{sa(0):.1f}')
            out.append(f'<polygon fill="#9ecae1" stroke="#3182bd" stroke-width="0.8" points="{" ".join(ahead)}"/>')
        segments, current, last = [], [], None
        for s, playhead, _, _ in rows:
            if last is not None and abs(playhead - last) > 8 * MIB:
                segments.append(current)
                current = []
            current.append(f'{sx(s):.1f},{sy(playhead / MIB):.1f}')
            last = playhead
        segments.append(current)
        for points in segments:
            if len(points) > 1:
                out.append(f'<polyline fill="none" stroke="#1f4e9c" stroke-width="1.8" points="{" ".join(points)}"/>')
    out.append(f'<text x="{(left + width - right) / 2}" y="{height - 6}" text-anchor="middle">seconds from the add call</text>')
    out.append('</svg>')
    with open(path, 'w') as svg:
        svg.write('\n'.join(out) + '\n')


# The page ----------------------------------------------------------------------------------------

def profile_text(data):
    settings = data.get('profile') or []
    return ', '.join(f'`{name}` {value}' for name, value in settings) if settings else 'no settings of its own'


def section(data, docs):
    runs_note = (f'{data["runs"]} runs of each engine in each scenario'
                 + ('' if data['runs'] >= 5 else ' (not 5: cut to fit the time)')
                 + ''.join(f'; `{name}` {runs} runs, in a measurement of its own that ran beside the second half of the others (see the notes)'
                           for name, runs in data.get('separate_runs', {}).items()))
    lines = [BEGIN, '## Swarm lab', '',
             f'Made by `make bench-swarm` (`bench/swarm/`) on {data["date"]} in {data["elapsed_s"] / 60:.1f} minutes, '
             f'{runs_note}. ' + (f'The scenarios ran {data["scenarios_at_once"]} at a time (for the machine\'s CPUs), '
             if data.get('scenarios_at_once', len(data['scenarios'])) < len(data['scenarios']) else
             'All scenarios ran side by side, ') + f'each in {data["labs_per_scenario"]} identical labs: in each '
             'round the three engines played at the same time, each in a lab of its own, and which lab had which '
             'engine rotated from round to round. Before its first round each lab had libtorrent download from '
             'every peer for a second, so that no engine\'s first run met peers that had never sent (a rate-limited '
             'peer\'s first upload waits for its limiter\'s next tick). The machine was shared with other work meanwhile (load average '
             + '/'.join(f'{v:.0f}' for v in data['load_average']) + f' over 1/5/15 minutes on {os.cpu_count()} cores at the end'
             + (', ' + '/'.join(f'{v:.0f}' for v in data['load_average_start']) + ' at the start'
                if 'load_average_start' in data else '')
             + '), which shows in the round trips below.'
             + (f' Code: commit {data["commit"].split()[0]}.' if data.get('commit') else '')
             + (f' Trial settings of the C++ players: `{data["engine_args"]}`.' if data.get('engine_args') else ''),
             '',
             'Network: inside one user, network and PID namespace of its own, each lab is a bridge and a network namespace '
             'per host (a leecher and the peers) joined by veth pairs, addresses from 198.18.0.0/15, static ARP entries; no '
             'link to the machine\'s interfaces. A peer\'s link runs through a vde hub and a `wirefilter` that delays each '
             'direction by half the round trip (± the jitter); loss and leaving are nftables rules in the peer\'s '
             'namespace. Peers are libtorrent 2.0 sessions (`bench_swarm_peer`) and, where the scenario says so, '
             'Transmission 3.00 (`transmission-daemon`) and aria2 1.36 (`aria2c`), all seeding one copy of the data on '
             'the disk under an upload cap; a part-holder (libtorrent only) never downloads. The upload of a libtorrent '
             'peer is its payload counter, of the others the bytes sent on their link (headers included). The leecher finds the peers through `x.pe` '
             'entries in the magnet link (WebTorrent: `addPeer` for each); there is no tracker. Downloads go to the disk '
             'and are deleted after each run.',
             '',
             'Player (the same for every engine, `bench/swarm/player.cpp` and `webtorrent_player.mjs`): reads 64 KiB at a '
             'time, at most 20 s of media ahead; plays at 1 MiB/s once 5 s of media are read ahead, stalls when the '
             'position reaches the end of what it has read while a read blocks, plays again at 5 s ahead; after 20, 40, '
             '60, 80 and 100 s of play it seeks to a position fixed by the scenario\'s seed and counts the time until it '
             'plays again; it stops after 2 minutes of play. Waste: payload bytes the engine took in, less the distinct '
             'bytes the player read. Two scenarios change the player, as their titles say: `burst` reads ahead in '
             'bursts as mpv\'s cache does, `twofiles` has two viewers at once on two files of one torrent.',
             '',
             'Engines: the **stream** is the library\'s `TorrentStream` from `StreamFile`, with the library\'s streaming '
             'profile (`TorrentSessionConfig::ForStreaming()`: ' + profile_text(data) + '; otherwise libtorrent\'s '
             'defaults, TCP only, DHT/LSD/UPnP/NAT-PMP off, listening on the leecher\'s lab address); **libtorrent alone** is the same engine and settings driven the ideal way: the torrent started at the add, sequential download, '
             'the piece under the read position with deadline 0 and top priority, the next ten with top priority and '
             'deadlines one piece\'s play time apart, reads once the piece is reported and written; **WebTorrent** 3.0.21 '
             '(`bench/webtorrent`) over TCP only, no DHT, trackers, LSD, uTP or WebRTC, reading with `createReadStream`.',
             '']
    if data.get('failures'):
        lines += ['Failures in this run: ' + '; '.join(data['failures']), '']
    if data.get('play_seconds', 120) != 120:
        lines += [f'**A trial with {data["play_seconds"]} s of play, not 2 minutes: not the figures.**', '']
    all_targets = []
    for scenario in data['scenarios']:
        name = scenario['name']
        runs = by_engine(data, name)
        all_targets += target_rows(scenario, runs)
        plot = f'swarm-{name}.svg'
        first = {e: min(runs[e]) for e in ENGINES if runs[e]}
        traces = [(e, read_trace(runs[e][first[e]]['trace'])) for e in ENGINES if e in first]
        if any(rows for _, rows in traces):
            write_svg(os.path.join(docs, plot), f'{name}: the first run of each engine', traces, scenario['size'])
        size_mib = scenario['size'] // MIB
        piece_kib = scenario['size'] // scenario['pieces'] // 1024
        lines += [f'### {name}: {scenario["title"]}', '',
                  f'File: {size_mib} MiB in {piece_kib} KiB pieces. ' + lab_lines(data, scenario, runs)[0], '',
                  lab_lines(data, scenario, runs)[2], '', 'Median of the runs (min–max):', '']
        lines += scenario_table(runs)
        lines += ['', f'![{name}: position, read-ahead and stalls over time]({plot})', '',
                  'The first run of each engine in this scenario'
                  + (', the first viewer only.' if scenario.get('viewers', 1) > 1 else '.'), '']
    lines += ['### Targets', '', 'Each engine\'s median over its runs in the scenario; "the better" is the lower of '
              'libtorrent alone\'s and WebTorrent\'s medians.',
              '', '| Scenario | Figure | ' + ' | '.join(NAMES[e] for e in ENGINES) + ' | Target | Result |',
              '|---|---|---|---|---|---|---|']
    lines += ['| ' + ' | '.join(row) + ' |' for row in all_targets]
    notes = os.path.join(HERE, 'notes.md')
    if os.path.exists(notes):
        with open(notes) as source:
            lines += ['', source.read().rstrip()]
    lines += [END]
    return lines


def write(data, docs):
    os.makedirs(docs, exist_ok=True)
    for result in data['results']:
        result.setdefault('scenario', next(s['name'] for s in data['scenarios']
                                           if any(l['number'] == result['lab'] and l['scenario'] == s['name']
                                                  for l in data['labs'])))
    page_path = os.path.join(docs, 'benchmarks.md')
    page = open(page_path).read() if os.path.exists(page_path) else '# Benchmarks\n'
    text = '\n'.join(section(data, docs)) + '\n'
    if BEGIN in page and END in page:
        page = page[:page.index(BEGIN)] + text + page[page.index(END) + len(END):].lstrip('\n')
    else:
        page = page.rstrip('\n') + '\n\n' + text
    with open(page_path, 'w') as out:
        out.write(page)
