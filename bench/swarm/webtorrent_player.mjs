// The swarm lab's player on WebTorrent 3.0.21 (installed by bench/webtorrent/install.sh): the same
// model as player.cpp (keep the two alike), reading through file.createReadStream, over TCP only
// (no DHT, trackers, LSD, uTP or WebRTC), the peers given with addPeer. Prints one JSON line per
// viewer; with several files, one viewer plays each at once.
//
//   node webtorrent_player.mjs --magnet M --peers IP:PORT,... --save DIR --seeks OFFSET,...[;OFFSET,...]
//       [--files INDEX,...] [--trace FILE] [--play-seconds S] [--ahead-seconds S] [--resume-seconds S]
import fs from 'node:fs'
import WebTorrent from '../webtorrent/node_modules/webtorrent/index.js'

const options = {}
const args = process.argv.slice(2)
for (let i = 0; i < args.length; i += 2) options[args[i].replace(/^--/, '')] = args[i + 1]

const files = (options.files || '0').split(',').map(Number)
const seekLists = (options.seeks || '').split(';')
const plans = files.map((file, viewer) => {
  const plan = {
    rate: 1 << 20, startSeconds: 5, aheadSeconds: 20, playSeconds: 120, seekEverySeconds: 20,
    seekTargets: seekLists[viewer] ? seekLists[viewer].split(',').map(Number) : [], chunkBytes: 64 * 1024,
    giveUpSeconds: 400, viewer
  }
  // Shorter only for trying the lab out; the figures use the default.
  if (options['play-seconds']) plan.playSeconds = Number(options['play-seconds'])
  if (options['ahead-seconds']) plan.aheadSeconds = Number(options['ahead-seconds'])
  // Reading in bursts, as mpv's cache with a hysteresis: full to aheadSeconds, again below resumeSeconds.
  plan.resumeSeconds = options['resume-seconds'] ? Number(options['resume-seconds']) : plan.aheadSeconds
  plan.seekEverySeconds = plan.playSeconds / (plan.seekTargets.length + 1)
  return plan
})

const client = new WebTorrent({ dht: false, tracker: false, lsd: false, utp: false, natUpnp: false, natPmp: false, webSeeds: false })
client.on('error', (error) => { console.error(error); process.exit(1) })
const added = performance.now()
const now = () => (performance.now() - added) / 1000
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))
const torrent = client.add(options.magnet, { path: options.save, announce: [] })
torrent.on('infoHash', () => { for (const peer of options.peers.split(',')) torrent.addPeer(peer) })

// A read at an offset: the next chunk of a stream opened there; a jump opens a new stream.
class Reader {
  constructor (file) { this.file = file; this.iterator = null; this.at = -1; this.pending = null }
  async read (offset, timeoutMs) {
    if (offset !== this.at) {
      if (this.stream) this.stream.destroy()
      this.stream = this.file.createReadStream({ start: offset })
      this.iterator = this.stream[Symbol.asyncIterator]()
      this.at = offset
      this.pending = null
    }
    // A read that times out is not lost: the next call waits on the same chunk.
    if (!this.pending) this.pending = this.iterator.next()
    let timer
    const result = await Promise.race([this.pending, new Promise((resolve) => { timer = setTimeout(() => resolve(null), timeoutMs) })])
    clearTimeout(timer)
    if (result === null) return 0
    this.pending = null
    if (result.done) return 0
    this.at += result.value.length
    return result.value.length
  }
  close () { if (this.stream) this.stream.destroy() }
}

// Anonymous resident memory, measured as for the C++ engines (player.cpp).
function anonymousResident () {
  const match = /RssAnon:\s+(\d+)/.exec(fs.readFileSync('/proc/self/status', 'utf8'))
  return match ? Number(match[1]) * 1024 : 0
}

// Byte ranges the player has read, merged, for the waste figure.
function mergedTotal (ranges) {
  ranges.sort((a, b) => a[0] - b[0])
  let total = 0; let from = -1; let to = -1
  for (const [a, b] of ranges) {
    if (b <= a) continue
    if (a > to) { if (to > from) total += to - from; from = a; to = b } else to = Math.max(to, b)
  }
  if (to > from) total += to - from
  return total
}

async function play (file, plan, tracePath) {
  const rate = plan.rate
  const startBytes = plan.startSeconds * rate
  const aheadBytes = plan.aheadSeconds * rate
  const resumeBytes = plan.resumeSeconds * rate
  let filling = true
  const size = file.length
  const reader = new Reader(file)
  let mode = 'starting'; let readPos = 0; let frozen = 0; let playStartPos = 0; let segmentStart = 0
  let playStartT = 0; let played = 0; let modeSince = 0
  let firstByte = -1; let playing = -1; let stalledSeconds = 0; let stalls = 0; let timeouts = 0; let nextSeek = 0
  const seekToPlaying = []; const seekHeld = []; const ranges = []
  // From the add on: the engine's start (metadata, opening the file) is part of the wait.
  const trace = tracePath ? ['s,playhead,buffered_to,state', '0,0,0,starting'] : null
  let lastSample = -1
  let peakMemory = anonymousResident()
  const playheadAt = (t) => mode === 'playing' ? playStartPos + Math.floor(rate * (t - playStartT)) : frozen
  const playedAt = (t) => mode === 'playing' ? played + (t - playStartT) : played
  const sample = (t, force) => {
    if (!force && t - lastSample < 0.2) return
    lastSample = t
    peakMemory = Math.max(peakMemory, anonymousResident())
    if (trace) trace.push(`${t},${playheadAt(t)},${readPos},${mode}`)
  }
  const enter = (next, t) => { sample(t, true); mode = next; modeSince = t; sample(t, true) }

  while (mode !== 'ended') {
    let t = now()
    if (t > plan.giveUpSeconds) break
    if (mode === 'playing') {
      const playedNow = playedAt(t)
      if (playedNow >= plan.playSeconds) { played = playedNow; enter('ended', t); break }
      if (nextSeek < plan.seekTargets.length && playedNow >= plan.seekEverySeconds * (nextSeek + 1)) {
        played = playedNow
        ranges.push([segmentStart, readPos])
        readPos = frozen = segmentStart = plan.seekTargets[nextSeek++]
        seekHeld.push(torrent.bitfield.get(Math.floor((file.offset + readPos) / torrent.pieceLength)) ? 1 : 0)
        enter('seeking', t)
        continue
      }
      const ahead = readPos - playheadAt(t)
      if (ahead >= aheadBytes) filling = false
      if (ahead < resumeBytes) filling = true
      if (!filling || readPos >= size) {
        let wait = (ahead - resumeBytes + plan.chunkBytes) / rate
        if (readPos >= size) wait = ahead / rate
        if (nextSeek < plan.seekTargets.length) wait = Math.min(wait, plan.seekEverySeconds * (nextSeek + 1) - playedNow)
        wait = Math.min(Math.max(Math.min(wait, plan.playSeconds - playedNow), 0.001), 0.05)
        await sleep(Math.floor(wait * 1000) + 1)
        sample(now(), false)
        if (readPos >= size && playheadAt(now()) >= size) { played = playedAt(now()); enter('ended', now()) }
        continue
      }
    }
    const before = readPos
    const count = Math.min(plan.chunkBytes, size - readPos)
    const got = count > 0 ? await reader.read(readPos, 30000) : 0
    t = now()
    if (got <= 0) {
      if (count > 0) timeouts++
      if (count === 0 && mode !== 'playing') { playStartPos = frozen; playStartT = t; enter('playing', t) }
      continue
    }
    if (firstByte < 0) firstByte = t
    if (mode === 'playing') {
      const dry = playStartT + (before - playStartPos) / rate
      if (dry < t) {
        played += dry - playStartT
        frozen = before
        stalls++
        sample(dry, true); mode = 'stalled'; modeSince = dry; sample(dry, true)
      }
    }
    readPos += got
    if (mode !== 'playing' && (readPos - frozen >= startBytes || readPos >= size)) {
      if (mode === 'starting') playing = t
      if (mode === 'seeking') seekToPlaying.push((t - modeSince) * 1000)
      if (mode === 'stalled') stalledSeconds += t - modeSince
      playStartPos = frozen; playStartT = t
      enter('playing', t)
    }
    sample(t, false)
  }
  const end = now()
  const finished = mode === 'ended'
  if (mode === 'stalled') stalledSeconds += end - modeSince
  if (mode === 'playing') played = playedAt(end)
  ranges.push([segmentStart, readPos])
  reader.close()
  if (trace) fs.writeFileSync(tracePath, trace.join('\n') + '\n')
  const readBytes = mergedTotal(ranges)
  const downloaded = torrent.downloaded
  const minutes = Math.max(played, 1) / 60
  return {
    engine: 'webtorrent', viewer: plan.viewer, finished: finished ? 1 : 0, first_byte_ms: firstByte * 1000, playing_ms: playing * 1000,
    seek_to_playing_ms: seekToPlaying, seek_held: seekHeld, stalls, stalled_s: stalledSeconds, stalls_per_min: stalls / minutes,
    stalled_s_per_min: stalledSeconds / minutes, played_s: played, read_timeouts: timeouts, read_bytes: readBytes,
    downloaded_bytes: downloaded, waste_bytes: Math.max(0, downloaded - readBytes),
    peak_anon_bytes: peakMemory, elapsed_s: end
  }
}

torrent.on('ready', async () => {
  try {
    const results = await Promise.all(files.map((index, viewer) =>
      play(torrent.files[index], plans[viewer], options.trace && viewer > 0 ? `${options.trace}.${viewer}` : options.trace)))
    for (const result of results) console.log(JSON.stringify(result))
    client.destroy(() => process.exit(0))
    setTimeout(() => process.exit(0), 5000).unref()
  } catch (error) {
    console.error(error)
    process.exit(1)
  }
})
setTimeout(() => { console.error('timed out'); process.exit(1) }, (plans[0].giveUpSeconds + 60) * 1000).unref()
