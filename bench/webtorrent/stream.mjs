// WebTorrent, the peer engine: streams the same file from the same seeder with createReadStream,
// over TCP only (no DHT, trackers, LSD, uTP or WebRTC), and prints one JSON line like the C++
// programs of the benchmark.
//
//   node stream.mjs download --magnet M --peer 127.0.0.1:PORT --save DIR
//   node stream.mjs seek --magnet M --peer 127.0.0.1:PORT --save DIR --targets OFFSET,...
import WebTorrent from 'webtorrent'

const [command, ...rest] = process.argv.slice(2)
const options = {}
for (let i = 0; i < rest.length; i += 2) options[rest[i].replace(/^--/, '')] = rest[i + 1]

const client = new WebTorrent({ dht: false, tracker: false, lsd: false, utp: false, natUpnp: false, natPmp: false, webSeeds: false })
client.on('error', (error) => { console.error(error); process.exit(1) })

const start = performance.now()
const since = (t) => performance.now() - t
const torrent = client.add(options.magnet, { path: options.save, announce: [] })
torrent.on('infoHash', () => torrent.addPeer(options.peer))
let metadataMs = -1
torrent.on('metadata', () => { metadataMs = since(start) })

function firstData (stream) {
  return new Promise((resolve, reject) => {
    stream.once('data', resolve)
    stream.once('error', reject)
  })
}

async function download (file) {
  const readyAt = performance.now()
  const stream = file.createReadStream()
  let firstByteMs = -1
  let firstByteAfterMetadataMs = -1
  let bytes = 0
  for await (const chunk of stream) {
    if (firstByteMs < 0) {
      firstByteMs = since(start)
      firstByteAfterMetadataMs = since(readyAt)
    }
    bytes += chunk.length
  }
  if (bytes !== file.length) throw new Error(`read ${bytes} of ${file.length} bytes`)
  return { engine: 'webtorrent', metadata_ms: metadataMs, first_byte_ms: firstByteMs, first_byte_after_metadata_ms: firstByteAfterMetadataMs, complete_ms: since(start) }
}

async function seek (file) {
  const opening = file.createReadStream()
  await firstData(opening)
  opening.destroy()
  const seeks = []
  let skipped = 0
  for (const offset of options.targets.split(',').map(Number)) {
    if (torrent.bitfield.get(Math.floor(offset / torrent.pieceLength))) { skipped++; continue }
    const t = performance.now()
    const stream = file.createReadStream({ start: offset })
    await firstData(stream)
    seeks.push(since(t))
    stream.destroy()
  }
  return { engine: 'webtorrent', seek_ms: seeks, skipped }
}

torrent.on('ready', async () => {
  try {
    const result = command === 'seek' ? await seek(torrent.files[0]) : await download(torrent.files[0])
    console.log(JSON.stringify(result))
    client.destroy(() => process.exit(0))
  } catch (error) {
    console.error(error)
    process.exit(1)
  }
})
setTimeout(() => { console.error('timed out'); process.exit(1) }, 120000).unref()
