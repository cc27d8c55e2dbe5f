// Drives headless Chromium over the page of a running `kessling serve`: loads it, plays the video,
// seeks, waits for the page's progress to move, turns the subtitles on, takes screenshots on a
// desktop and on a phone, and prints what it saw as one JSON line for the test to judge.
//
//   node page_test.mjs URL CHROMIUM ARTIFACT_DIR

import puppeteer from 'puppeteer-core';
import path from 'node:path';

const [url, chromium, artifacts] = process.argv.slice(2);
const seen = { errors: [] };
const browser = await puppeteer.launch({
  executablePath: chromium,
  headless: true,
  // The namespace the suite runs in maps the user to root, where Chromium's sandbox cannot start;
  // the browser loads only this test's own page from loopback.
  args: ['--no-sandbox', '--autoplay-policy=no-user-gesture-required', '--mute-audio', '--disable-gpu',
         '--no-first-run', '--disable-background-networking', '--disable-component-update'],
});
try {
  const page = await browser.newPage();
  page.on('pageerror', (error) => seen.errors.push(`page: ${error.message}`));
  page.on('console', (message) => { if (message.type() === 'error') seen.errors.push(`console: ${message.text()}`); });
  page.on('requestfailed', (request) => {
    // A media request cut short by a seek is the player's own doing.
    if (request.resourceType() !== 'media') seen.errors.push(`request: ${request.url()} ${request.failure()?.errorText}`);
  });
  await page.setViewport({ width: 1280, height: 800 });
  await page.goto(url, { waitUntil: 'load', timeout: 30000 });
  seen.title = await page.title();
  seen.progressAtLoad = await page.$eval('#progress', (element) => element.textContent);

  await page.$eval('#player', (video) => { video.muted = true; return video.play(); });
  await page.waitForFunction(() => {
    const video = document.getElementById('player');
    return !video.paused && video.currentTime > 0.5;
  }, { timeout: 30000 });
  seen.playedTo = await page.$eval('#player', (video) => video.currentTime);
  seen.duration = await page.$eval('#player', (video) => video.duration);

  seen.seekTarget = seen.duration * 0.7;
  await page.$eval('#player', (video, target) => { video.currentTime = target; }, seen.seekTarget);
  await page.waitForFunction((target) => {
    const video = document.getElementById('player');
    return !video.seeking && video.currentTime >= target && video.readyState >= 3;
  }, { timeout: 30000 }, seen.seekTarget);
  seen.afterSeek = await page.$eval('#player', (video) => video.currentTime);

  await page.waitForFunction((initial) => document.getElementById('progress').textContent !== initial,
    { timeout: 30000 }, seen.progressAtLoad);
  seen.progressLater = await page.$eval('#progress', (element) => element.textContent);

  seen.cues = await page.$eval('#player', async (video) => {
    const track = video.textTracks[0];
    if (!track) return -1;
    track.mode = 'showing';
    for (let i = 0; i < 100 && !(track.cues && track.cues.length); i++) await new Promise((done) => setTimeout(done, 50));
    return track.cues ? track.cues.length : 0;
  });
  // A frame with the subtitle on it, at the start of the clip, paused.
  await page.$eval('#player', (video) => { video.pause(); video.currentTime = 1.5; });
  await page.waitForFunction(() => { const video = document.getElementById('player'); return !video.seeking && video.readyState >= 2; },
    { timeout: 30000 });
  await page.screenshot({ path: path.join(artifacts, 'serve-page-desktop.png') });
  seen.desktop = await page.$eval('#player', (video) => {
    const box = video.getBoundingClientRect();
    return { width: box.width, bottom: box.bottom, windowWidth: window.innerWidth, windowHeight: window.innerHeight };
  });

  await page.setViewport({ width: 390, height: 844, isMobile: true, hasTouch: true, deviceScaleFactor: 2 });
  await page.reload({ waitUntil: 'load' });
  await page.waitForFunction(() => document.getElementById('player').readyState >= 1, { timeout: 30000 });
  await page.screenshot({ path: path.join(artifacts, 'serve-page-phone.png') });
  seen.phone = await page.evaluate(() => {
    const box = document.getElementById('player').getBoundingClientRect();
    return { width: box.width, bottom: box.bottom, windowWidth: window.innerWidth, windowHeight: window.innerHeight,
             pageWidth: document.documentElement.scrollWidth };
  });
} catch (error) {
  seen.failure = String(error);
} finally {
  await browser.close();
}
console.log(JSON.stringify(seen));
