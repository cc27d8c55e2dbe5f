"""What every benchmark script shares: running a benchmark program for its JSON lines, and the
one bench_seeder process that seeds the torrents of a section."""

import json
import subprocess


def run_json(command, cwd=None, timeout=300):
    """Runs one benchmark program and returns the JSON objects it printed, one per line."""
    done = subprocess.run(command, cwd=cwd, capture_output=True, text=True, timeout=timeout)
    if done.returncode != 0:
        raise RuntimeError(f'{" ".join(command[:2])} failed ({done.returncode}): {done.stderr.strip()[-2000:]}')
    return [json.loads(line) for line in done.stdout.splitlines() if line.startswith('{')]


class Seeder:
    """Seeds `plans` ({name: (size MiB, piece KiB, upload limit KiB/s[, files])}) until stop();
    `torrents` holds the seeder's record of each (magnet link, .torrent, data file or directory),
    `port` its port; `transports` 'engine' takes uTP as well as TCP; `tick_ms` the seeder engine's
    tick, on which it hands out its upload limits (None: the engine's default, 500 ms)."""

    def __init__(self, binary, directory, plans, transports='tcp', tick_ms=None):
        specs = ','.join(f'{name}:' + ':'.join(str(field) for field in plan) for name, plan in plans.items())
        tick = ['--tick-ms', str(tick_ms)] if tick_ms else []
        self.process = subprocess.Popen([binary, 'serve', '--dir', directory, '--torrents', specs, '--transports', transports] + tick,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.torrents = {}
        self.port = None
        while self.port is None or len(self.torrents) < len(plans):
            line = self.process.stdout.readline()
            if not line:
                raise RuntimeError('the seeder stopped before it was ready')
            record = json.loads(line)
            if 'port' in record:
                self.port = record['port']
            else:
                self.torrents[record['torrent']] = record

    def stop(self):
        self.process.stdin.close()
        self.process.wait(timeout=60)
