// WebTorrent's own HTTP server (client.createServer) over the same seeder, as a player meets it:
// TCP only (no DHT, trackers, LSD, uTP or WebRTC), on 127.0.0.1. Once the torrent is ready it
// prints one JSON line with the file's URL, and serves until its standard input closes.
//
//   node webtorrent_serve.mjs --magnet M --peer 127.0.0.1:PORT --save DIR
import WebTorrent from '../webtorrent/node_modules/webtorrent/index.js'

const rest = process.argv.slice(2)
const options = {}
for (let i = 0; i < rest.length; i += 2) options[rest[i].replace(/^--/, '')] = rest[i + 1]

const client = new WebTorrent({ dht: false, tracker: false, lsd: false, utp: false, natUpnp: false, natPmp: false, webSeeds: false })
client.on('error', (error) => { console.error(error); process.exit(1) })
const server = client.createServer()
server.listen(0, '127.0.0.1')

const torrent = client.add(options.magnet, { path: options.save, announce: [] })
torrent.on('infoHash', () => torrent.addPeer(options.peer))
torrent.on('ready', () => {
  // The file a player would be pointed at: the largest.
  const file = torrent.files.reduce((a, b) => (b.length > a.length ? b : a))
  console.log(JSON.stringify({ url: `http://127.0.0.1:${server.address().port}${file.streamURL}` }))
})
process.stdin.on('end', () => client.destroy(() => process.exit(0)))
process.stdin.resume()
setTimeout(() => { console.error('timed out'); process.exit(1) }, 600000).unref()
