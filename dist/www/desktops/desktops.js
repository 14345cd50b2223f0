// The person's page: who is logged in, their desktops, what they may start,
// and one desktop at a time shown in the page through the viewer's bridge.
// Every call goes to the service at /dorlane as the logged-in person (the
// web server authenticates each request and names the person to the service).
import RFB from '/view/core/rfb.js';

const $ = (id) => document.getElementById(id);

// What the service's codes mean to a person starting a desktop.
const START_PROBLEMS = {
  [-14]: 'You already have as many desktops as you may have at once. Stop one of them, then start again.',
  [-8]: 'No display is free on this host right now. Try again later, or tell your administrator.',
  [-3]: 'The desktop could not be started. Try again; if it keeps failing, tell your administrator.',
  [-13]: 'You may not start this kind of desktop.',
  [-11]: 'You have no account on this host, and this host cannot make one for you. Ask your administrator.',
  [-9]: 'Your account may not run desktops on this host. Ask your administrator.',
  [-6]: 'Your account cannot run this desktop. Ask your administrator.',
  [-10]: 'This host takes no more desktops right now: it is full, or being emptied for maintenance. Try again later.',
  [-4]: 'A desktop of that name is already running.',
  [-15]: 'Your account has no home directory on this host, so no desktop can start. Ask your administrator.',
  [-16]: 'This host does not let your account log in right now. Ask your administrator.',
  [-17]: 'The account directory is not answering; try again in a moment.',
};
const GENERIC_PROBLEM = 'Something went wrong on the host. Try again; if it keeps failing, tell your administrator.';

// A call that got no answer. `brief` says the same without advice, for
// where the page tries again by itself.
class Unreachable extends Error {
  constructor(message, brief = message) {
    super(message);
    this.brief = brief;
  }
}

// The hosts of a pool (/desktops/hosts.json, which the front serves; an
// empty list on a single host). A desktop of a pool is reached through its
// own host, whichever host the front sends the person to: `via` is that
// host's name, and its calls go to /hosts/NAME/dorlane.
let hosts = [];

async function loadHosts() {
  try {
    const response = await fetch('/desktops/hosts.json', { cache: 'no-store', credentials: 'same-origin' });
    const listed = response.ok ? (await response.json()).hosts : [];
    hosts = Array.isArray(listed) ? listed.filter((h) => typeof h === 'string' && /^[A-Za-z0-9._-]+$/.test(h)) : [];
  } catch {
    hosts = [];
  }
}

function prefixOf(via) { return via ? `/hosts/${via}` : ''; }

// One desktop, wherever it runs: its name is the person's own only on its
// host.
function keyOf(desktop) { return desktop.via ? `${desktop.via}/${desktop.name}` : desktop.name; }
function same(a, b) { return a.name === b.name && a.via === b.via; }

// One call: {result} or {code}; throws Unreachable when no answer came.
// `via` sends it to that host of the pool.
// `limit` (ms): no answer within it counts as none.
async function call(method, params = {}, via = undefined, limit = 0) {
  let response;
  try {
    response = await fetch(`${prefixOf(via)}/dorlane`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ method, params }),
      cache: 'no-store',
      credentials: 'same-origin',
      signal: limit ? AbortSignal.timeout(limit) : undefined,
    });
  } catch {
    throw new Unreachable('The desktop service cannot be reached. Check your connection and try again.',
      'The desktop service cannot be reached.');
  }
  if (response.status === 401) throw new Unreachable('You are no longer logged in. Reload the page to log in again.');
  if (response.status === 403) {
    // The service's check that a call comes from its own site: a refusal
    // of this very page is the site's set-up, not anything the person did.
    const site = response.headers.get('X-Dorlane-Site');
    throw new Unreachable(site
      ? `This site is not set up right: this page is at ${location.origin}, but the web server hands its calls `
        + `on as ${site}. Tell the site's administrator.`
      : 'The web server refused the call. Tell the site\'s administrator.');
  }
  if (!response.ok) throw new Unreachable('The desktop service is not answering right now. Try again in a moment.');
  const reply = await response.json();
  if (reply.error) return { code: reply.error.code };
  return { result: reply.result };
}

function show(element, visible) { element.hidden = !visible; }

function say(element, text) {
  element.textContent = text;
  show(element, text !== '');
}

function button(label, handler, className = '') {
  const b = document.createElement('button');
  b.type = 'button';
  b.textContent = label;
  if (className) b.className = className;
  b.addEventListener('click', handler);
  return b;
}

function sinceText(seconds) {
  const when = new Date(seconds * 1000);
  const today = new Date().toDateString() === when.toDateString();
  return today ? `since ${when.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' })}`
    : `since ${when.toLocaleString([], { dateStyle: 'medium', timeStyle: 'short' })}`;
}

// ---- the list ----------------------------------------------------------

let desktops = [];
let overview = false;  // an administrator's page: every person's desktops
let offers = [];
let starting = false;
let loaded = false;  // the list has been shown once

// One entry of a list: its heading (what its buttons are described by),
// what follows the heading, and the buttons.
function card(list, id, heading, details, buttons, picture = null) {
  const item = document.createElement('li');
  if (picture) item.append(picture);
  const what = document.createElement('div');
  what.className = 'what';
  const strong = document.createElement('strong');
  strong.textContent = heading;
  strong.id = id;
  what.append(strong, ...details);
  const controls = document.createElement('div');
  controls.className = 'buttons';
  for (const b of buttons) b.setAttribute('aria-describedby', id);
  controls.append(...buttons);
  item.append(what, controls);
  list.append(item);
}

// A desktop on the cluster has a screen only once its job runs.
function opens(desktop) { return !desktop.state || desktop.state === 'running'; }

// Where a cluster desktop is, in words: waiting, starting, on which
// computer, and until when its time lasts.
function placeText(desktop) {
  if (!desktop.state) return desktop.via ? ` — on ${desktop.via}` : '';
  const until = desktop.ends
    ? `, until ${new Date(desktop.ends * 1000).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' })}` : '';
  if (desktop.state === 'queued') return ' — Waiting for a place on the cluster';
  if (desktop.state === 'starting') return ` — Starting on ${desktop.host ?? 'the cluster'}…`;
  if (desktop.state === 'running') return ` — on ${desktop.host}${until}`;
  return '';
}

// A desktop the person started that waits for its place: the list is asked
// again every few seconds, and the desktop opens as soon as it runs.
let awaited = null;  // {name, via}
let awaitTimer = null;

function awaitDesktop(desktop) {
  awaited = desktop;
  if (awaitTimer === null) awaitTimer = setInterval(checkAwaited, 2000);
}

async function checkAwaited() {
  const found = (await refresh()).find((d) => same(d, awaited));
  if (!found || found.ending || (found.state === 'running' && !found.viewer)) {
    clearInterval(awaitTimer);
    awaitTimer = null;
    awaited = null;
    return;
  }
  if (found.state !== 'running') return;
  clearInterval(awaitTimer);
  awaitTimer = null;
  awaited = null;
  say($('notice'), '');
  if (!$('viewer').hidden) return;  // the person is looking at another one
  openDesktop(found);
}

// The pictures of the desktops, by name (data: URLs), refreshed while the
// list is shown.
const pictures = new Map();

// The picture's place is kept from the start, so that nothing on the list
// moves when the picture arrives.
function pictureOf(desktop) {
  const frame = document.createElement('div');
  frame.className = 'picture';
  const image = document.createElement('img');
  image.alt = `The screen of ${desktop.name}`;
  const known = pictures.get(keyOf(desktop));
  if (known) image.src = known;
  else image.hidden = true;
  image.dataset.desktop = keyOf(desktop);
  frame.append(image);
  return frame;
}

let picturing = false;
async function refreshPictures() {
  if (picturing || viewed || loggedOut || document.visibilityState !== 'visible') return;
  picturing = true;
  try {
    for (const desktop of desktops) {
      if (desktop.ending || stopping.has(keyOf(desktop)) || !opens(desktop)) continue;
      const reply = await call('screenshot', { name: desktop.name, width: 320 }, desktop.via);
      if (reply.code !== undefined) continue;
      const url = `data:image/png;base64,${reply.result.png}`;
      pictures.set(keyOf(desktop), url);
      for (const image of document.querySelectorAll('#desktops .picture img')) {
        if (image.dataset.desktop !== keyOf(desktop)) continue;
        image.src = url;
        image.hidden = false;
      }
    }
  } catch {
    // The next round tries again.
  } finally {
    picturing = false;
  }
}

function renderDesktops() {
  const list = $('desktops');
  list.replaceChildren();
  // An administrator sees every person's desktops, grouped by person.
  let group = null;
  for (const shown of desktops) {
    const desktop = stopping.has(keyOf(shown)) ? { ...shown, ending: true } : shown;
    if (overview) {
      const slash = desktop.name.indexOf('/');
      const person = slash < 0 ? 'Yours' : desktop.name.slice(0, slash);
      if (person !== group) {
        group = person;
        const heading = document.createElement('li');
        heading.className = 'person';
        const title = document.createElement('h3');
        title.textContent = person;
        heading.append(title);
        list.append(heading);
      }
    }
    const detail = document.createElement('span');
    const time = document.createElement('time');
    time.dateTime = new Date(desktop.since * 1000).toISOString();
    // A desktop waiting for its place has not started: its time is the
    // wait's.
    time.textContent = desktop.state === 'queued' ? `waiting ${sinceText(desktop.since)}` : sinceText(desktop.since);
    detail.append(`${desktop.title}, `, time, desktop.ending ? ', ending' : '', placeText(desktop));
    const buttons = [];
    if (desktop.viewer && !desktop.ending && opens(desktop)) buttons.push(button('Open', () => openDesktop(desktop)));
    if (!desktop.ending) buttons.push(button('Stop', () => askToStop(desktop), 'secondary'));
    const picture = desktop.ending ? null : pictureOf(desktop);
    card(list, `desktop-${list.children.length}`, desktop.name, [detail], buttons, picture);
  }
  show($('none'), desktops.length === 0);
}

// Only what a person can use in the page: desktops with a view.
function renderOffers() {
  const list = $('offers');
  list.replaceChildren();
  const usable = offers.filter((offer) => offer.viewer);
  for (const offer of usable) {
    const details = [];
    if (offer.description) {
      const note = document.createElement('span');
      note.className = 'description';
      note.textContent = offer.description;
      details.push(note);
    }
    const start = button('Start', () => startDesktop(offer));
    start.disabled = starting;
    card(list, `offer-${list.children.length}`, offer.title, details, [start]);
  }
  show($('no-offers'), usable.length === 0);
}

async function refresh() {
  // Any call would bring the login back.
  if (loggedOut) return desktops;
  try {
    const [mine, offered] = await Promise.all([hosts.length ? poolDesktops() : call('desktops'), call('offers')]);
    if (mine.code !== undefined || offered.code !== undefined) {
      const refused = mine.code ?? offered.code;
      say($('who'), refused === -17 ? START_PROBLEMS[-17] : 'You may not use desktops on this host.');
      // Logged in all the same (the web server let the person in): the way
      // out stays.
      show($('logout'), !loggedOut);
      // Nothing is known of their desktops then: no list that would say
      // they have none.
      for (const heading of ['yours', 'new']) show($(heading).parentElement, false);
      desktops = [];
      offers = [];
    } else {
      for (const heading of ['yours', 'new']) show($(heading).parentElement, true);
      say($('who'), mine.result.person ? `Logged in as ${mine.result.person}` : 'Logged in');
      show($('logout'), !loggedOut);
      logoutAddress = mine.result.logout ?? null;
      desktops = mine.result.desktops;
      overview = Boolean(mine.result.overview);
      $('yours').textContent = overview ? 'Every person\'s desktops' : 'Your desktops';
      offers = offered.result;
    }
    renderDesktops();
    renderOffers();
    loaded = true;
  } catch (error) {
    say($('notice'), error.message);
    // Before the first answer nothing is known: no "Loading…", no lists.
    if (!loaded) {
      say($('who'), '');
      for (const heading of ['yours', 'new']) show($(heading).parentElement, false);
    }
  }
  return desktops;
}

// The person's desktops on every host of the pool, each marked with its
// host; a host that does not answer is named on the page, and its desktops
// come back to the list once it answers again.
async function poolDesktops() {
  const answers = await Promise.all(hosts.map((via) => call('desktops', {}, via).catch(() => null)));
  const away = hosts.filter((via, i) => answers[i] === null);
  say($('away'), away.length === 0 ? ''
    : `Desktops on ${away.join(', ')} cannot be reached right now. They are listed again once ${
      away.length === 1 ? 'it answers' : 'they answer'}.`);
  const answered = answers.filter((a) => a !== null);
  if (answered.length === 0) throw new Unreachable('The desktop service cannot be reached. Check your connection and try again.');
  const refused = answered.find((a) => a.code !== undefined);
  if (refused) return refused;
  const merged = { ...answered[0].result, desktops: [] };
  answers.forEach((answer, i) => {
    if (!answer || answer.code !== undefined) return;
    merged.overview = merged.overview || Boolean(answer.result.overview);
    for (const desktop of answer.result.desktops) merged.desktops.push({ ...desktop, via: hosts[i] });
  });
  return { result: merged };
}

// A start in a pool that the host the person was sent to refuses as full
// or draining goes to the other hosts in turn.
async function startAnywhere(app, name) {
  let reply = await call('start', { app, name });
  for (const via of hosts) {
    if (reply.code !== -10) break;
    reply = await call('start', { app, name }, via).catch(() => reply);
  }
  return reply;
}

// The service's rules for the names a person gives a desktop.
// The service counts a name's bytes: an accented letter takes two.
const NAME_RULES = 'A name may have up to 64 bytes (plain letters and digits take one each, accented letters '
  + 'two), and no "/" and no line breaks.';

function nameProblem(name, taken) {
  if (new TextEncoder().encode(name).length > 64 || name.includes('/') || /[\u0000-\u001f\u007f]/.test(name)) {
    return NAME_RULES;
  }
  if (taken.has(name)) return `You already have a desktop called ${name}. Choose another name.`;
  return '';
}

// The first name "desktop-N" that none of the person's desktops has.
function freeName(taken) {
  for (let n = 1; ; ++n) {
    const name = `desktop-${n}`;
    if (!taken.has(name)) return name;
  }
}

async function startDesktop(offer) {
  if (starting) return;
  starting = true;
  say($('problem'), '');
  say($('notice'), '');
  renderOffers();
  $('progress-text').textContent = `Starting ${offer.title}… this takes a few seconds.`;
  show($('progress'), true);
  try {
    const taken = new Set(desktops.map((d) => d.name));
    const chosen = $('new-name').value.trim();
    const problem = chosen ? nameProblem(chosen, taken) : '';
    if (problem) {
      say($('problem'), problem);
      $('new-name').focus();
      return;
    }
    let name = chosen || freeName(taken);
    const before = new Set(desktops.map(keyOf));
    let reply = await startAnywhere(offer.name, name);
    if (chosen && (reply.code === -4 || reply.code === -1)) {
      say($('problem'), reply.code === -4 ? `You already have a desktop called ${chosen}. Choose another name.`
        : NAME_RULES);
      return;
    }
    if (chosen) $('new-name').value = '';
    // Another tab of the person's took the name meanwhile: the next one.
    for (let tries = 0; reply.code === -4 && tries < 5; ++tries) {
      taken.add(name);
      name = freeName(taken);
      reply = await startAnywhere(offer.name, name);
    }
    if (reply.code !== undefined) {
      say($('problem'), START_PROBLEMS[reply.code] ?? GENERIC_PROBLEM);
      return;
    }
    await refresh();
    const started = desktops.find((d) => d.name === name && !before.has(keyOf(d)));
    if (reply.result.state === 'queued' || (started && !opens(started))) {
      say($('notice'), `${name} is waiting for a place on the cluster. It opens as soon as it starts.`);
      awaitDesktop(started ?? { name, via: undefined });
    } else if (started && started.viewer) {
      openDesktop(started);
    } else {
      say($('notice'), `${name} is running.`);
    }
  } catch (error) {
    say($('problem'), error.message);
  } finally {
    starting = false;
    show($('progress'), false);
    renderOffers();
  }
}

// ---- stopping ----------------------------------------------------------

let toStop = null;
const stopping = new Set();  // the desktops the person is stopping (keyOf)

function askToStop(desktop) {
  toStop = desktop;
  $('confirm-text').textContent = `Stop ${desktop.name}?`;
  $('confirm').showModal();
  $('confirm-cancel').focus();
}

$('confirm-cancel').addEventListener('click', () => $('confirm').close());
$('confirm').addEventListener('close', () => { if ($('confirm').returnValue !== 'stop') toStop = null; });
$('confirm-stop').addEventListener('click', async () => {
  const desktop = toStop;
  $('confirm').close('stop');
  toStop = null;
  if (!desktop) return;
  if (viewed && same(viewed, desktop)) leaveDesktop();
  // From now on the list offers nothing for it, whatever an answer still on
  // its way says: it is ending.
  stopping.add(keyOf(desktop));
  renderDesktops();
  let reply;
  try {
    reply = await call('stop', { name: desktop.name }, desktop.via);
  } catch (error) {
    stopping.delete(keyOf(desktop));
    say($('notice'), error.message);
    await refresh();
    return;
  }
  if (reply.code !== undefined && reply.code !== -5) {
    stopping.delete(keyOf(desktop));
    say($('notice'), `${desktop.name} could not be stopped. Try again in a moment.`);
    await refresh();
    return;
  }
  say($('notice'), `${desktop.name} is stopping.`);
  // The list says what is true: once its programs have ended, it is gone.
  for (let waited = 0; waited < 120; ++waited) {
    const now = await refresh();
    if (!now.some((d) => same(d, desktop))) {
      stopping.delete(keyOf(desktop));
      if ($('notice').textContent === `${desktop.name} is stopping.`) say($('notice'), `${desktop.name} has stopped.`);
      return;
    }
    await new Promise((resolve) => setTimeout(resolve, 500));
  }
  stopping.delete(keyOf(desktop));
});

// ---- one desktop in the page -------------------------------------------

let viewed = null;   // the desktop shown, null on the list
const clipboards = new Map();  // each desktop's own clipboard text, by name
let rfb = null;
let retry = null;
let failures = 0;

function status(text) { $('connection').textContent = text; }

function openDesktop(desktop) {
  viewed = desktop;
  failures = 0;
  $('viewer-title').textContent = `${desktop.name} (${desktop.title})${desktop.via ? ` on ${desktop.via}` : ''}`;
  show($('ended'), false);
  for (const control of ['show-clipboard', 'viewer-stop', 'show-keys', 'fullscreen']) show($(control), true);
  show($('clipboard'), false);
  show($('keys'), false);
  $('clipboard-text').value = clipboards.get(keyOf(desktop)) ?? '';
  $('show-clipboard').setAttribute('aria-expanded', 'false');
  show($('home'), false);
  show($('viewer'), true);
  document.title = `${desktop.name} – Desktops`;
  connect();
}

// While a desktop is shown, its path is checked every few seconds: a host
// cut off leaves the WebSocket open and silent (no close ever comes, and a
// quiet desktop sends nothing), so the page asks its host through the same
// route, and two checks without an answer end the connection as lost.
const WATCH_EVERY = 4000;
let watch = null;
function watchPath(session, desktop) {
  clearInterval(watch);
  let missed = 0;
  watch = setInterval(async () => {
    if (rfb !== session) {
      clearInterval(watch);
      return;
    }
    let answered = true;
    try {
      await call('status', { name: desktop.name }, desktop.via, WATCH_EVERY - 500);
    } catch (error) {
      answered = !(error instanceof Unreachable);
    }
    if (rfb !== session) return;
    missed = answered ? 0 : missed + 1;
    if (missed < 2) return;
    clearInterval(watch);
    rfb = null;
    session.disconnect();
    later(`The host of ${desktop.name} is not answering.`);
  }, WATCH_EVERY);
}

function disconnect() {
  clearInterval(watch);
  clearTimeout(retry);
  retry = null;
  if (rfb) {
    const old = rfb;
    rfb = null;
    old.disconnect();
  }
}

function leaveDesktop() {
  viewed = null;
  dropPicture();
  if (document.fullscreenElement) document.exitFullscreen().catch(() => {});
  disconnect();
  $('screen').replaceChildren();
  show($('viewer'), false);
  show($('home'), true);
  document.title = 'Desktops';
  refresh().then(refreshPictures);
}

function ended(text) {
  dropPicture();
  disconnect();
  $('screen').replaceChildren();
  status('');
  $('ended-text').textContent = text;
  show($('ended'), true);
  for (const control of ['show-clipboard', 'viewer-stop', 'clipboard', 'show-keys', 'keys', 'fit', 'fullscreen']) {
    show($(control), false);
  }
  // Nothing is left to show in full screen: the page says what happened.
  if (document.fullscreenElement) document.exitFullscreen().catch(() => {});
  $('leave').focus();
}

// Why a desktop ended, as the service says it ("ended" of "desktops").
const WHY_ENDED = {
  stopped: 'It was stopped.',
  administrator: 'An administrator stopped it.',
  closed: 'Its programs closed (its last window, or its time ran out).',
  failed: 'It ended unexpectedly.',
};
let endedReason = null;

// Whether the desktop shown is still there to connect to (and if not, why).
async function stillRunning() {
  const mine = await call('desktops', {}, viewed.via);
  if (mine.code !== undefined) return false;
  const found = mine.result.desktops.find((d) => d.name === viewed.name);
  endedReason = found?.reason ?? (mine.result.ended ?? []).find((d) => d.name === viewed.name)?.reason ?? null;
  return Boolean(found && !found.ending);
}

// "NAME has ended." and why, where the service knows.
async function endedWords(desktop) {
  try {
    if (await stillRunning()) return `${desktop.name} has ended.`;
  } catch {
    // Said without the reason.
  }
  const why = WHY_ENDED[endedReason];
  return why ? `${desktop.name} has ended. ${why}` : `${desktop.name} has ended.`;
}

async function connect() {
  const desktop = viewed;
  status('Connecting…');
  let reply;
  try {
    reply = await call('view', { name: desktop.name }, desktop.via);
  } catch (error) {
    if (viewed === desktop) later(error.brief ?? error.message);
    return;
  }
  if (viewed !== desktop) return;
  if (reply.code === -5 || reply.code === -12) {
    const words = await endedWords(desktop);
    if (viewed === desktop) ended(words);
    return;
  }
  if (reply.code !== undefined) {
    later('The desktop cannot be shown right now.');
    return;
  }
  const scheme = location.protocol === 'https:' ? 'wss' : 'ws';
  const url = `${scheme}://${location.host}${prefixOf(desktop.via)}/view/websockify?token=${reply.result.ticket}`;
  const screen = $('screen');
  screen.replaceChildren();
  const session = new RFB(screen, url, { shared: true });
  rfb = session;
  applyFit(session);
  session.focusOnClick = true;
  session.addEventListener('connect', () => {
    if (rfb !== session) return;
    failures = 0;
    status('Connected');
    lastCanvas = $('screen').querySelector('canvas');
    whenDrawn(session);
    watchPath(session, desktop);
    sizedElsewhere = false;
    say($('size-note'), '');
    watchSize(session);
    session.focus();
  });
  session.addEventListener('disconnect', () => {
    if (rfb !== session) return;
    rfb = null;
    lost(desktop);
  });
  session.addEventListener('clipboard', (event) => {
    if (viewed !== desktop) return;
    clipboards.set(keyOf(desktop), event.detail.text);
    $('clipboard-text').value = event.detail.text;
    // Straight to the person's own clipboard where the browser allows it.
    if (navigator.clipboard && document.hasFocus()) navigator.clipboard.writeText(event.detail.text).catch(() => {});
  });
}

// How the desktop meets the window. On a window of a usable size the desktop
// takes the page's visible area and follows it. On a small screen (a phone)
// that would make it too small to use: it keeps its size and the page shows
// all of it scaled down ("Fit to window"), or at its actual size to pan
// through by dragging ("Actual size").
// Both sides count: a phone turned sideways is wide but leaves the desktop
// a strip. The decision is made on every change of the window before
// noVNC asks for a new size (it asks at once when resizing is turned on,
// and again a moment after each change only while it still is on).
const USABLE_WIDTH = 720;
const USABLE_HEIGHT = 400;
let actualSize = false;

// Another viewer of the same desktop (another tab, another device) that
// gave it another size: this one then shows it scaled and says so, rather
// than cropping it or taking the size back, until its own window changes.
let sizedElsewhere = false;

function applyFit(session) {
  if (!session) return;
  const area = $('screen');
  const small = window.innerWidth < USABLE_WIDTH || area.clientHeight < USABLE_HEIGHT;
  const follows = !small && !sizedElsewhere;
  if (session.resizeSession !== follows) session.resizeSession = follows;
  session.scaleViewport = (small && !actualSize) || (!small && sizedElsewhere);
  session.clipViewport = small && actualSize;
  session.dragViewport = small && actualSize;
  show($('fit'), small);
  show($('phone-keys'), small);
  $('fit').textContent = actualSize ? 'Fit to window' : 'Actual size';
}

// A phone's keyboard: tapping the desktop never opens it (the canvas takes
// no text), so "Keyboard" focuses a text field whose typing goes to the
// desktop as key presses.
function press(keysym, code = null) {
  if (!rfb) return;
  rfb.sendKey(keysym, code, true);
  rfb.sendKey(keysym, code, false);
}
function keysymOf(character) {
  const point = character.codePointAt(0);
  if ((point >= 0x20 && point <= 0x7e) || (point >= 0xa0 && point <= 0xff)) return point;
  return 0x01000000 + point;
}
const TYPED_KEYS = { Enter: [0xff0d, 'Enter'], Backspace: [0xff08, 'Backspace'], Tab: [0xff09, 'Tab'],
  Escape: [0xff1b, 'Escape'] };
$('phone-keys').addEventListener('click', () => $('typing').focus());
$('typing').addEventListener('keydown', (event) => {
  const key = TYPED_KEYS[event.key];
  if (!key) return;
  event.preventDefault();
  press(...key);
});
$('typing').addEventListener('input', () => {
  for (const character of $('typing').value) {
    if (character === '\n') press(...TYPED_KEYS.Enter);
    else press(keysymOf(character));
  }
  $('typing').value = '';
});

$('fit').addEventListener('click', () => {
  actualSize = !actualSize;
  applyFit(rfb);
});
window.addEventListener('resize', () => {
  // The window changed here: this viewer takes the desktop's size again.
  sizedElsewhere = false;
  say($('size-note'), '');
  applyFit(rfb);
});

// Whether the desktop's size stays away from the area this viewer gives it
// while it follows the window: another viewer resized it.
function watchSize(session) {
  let apart = 0;
  const look = setInterval(() => {
    if (rfb !== session) {
      clearInterval(look);
      return;
    }
    const canvas = $('screen').querySelector('canvas');
    const area = $('screen');
    if (!canvas || !session.resizeSession) {
      apart = 0;
      return;
    }
    const differs = Math.abs(canvas.width - area.clientWidth) > 2 || Math.abs(canvas.height - area.clientHeight) > 2;
    apart = differs ? apart + 1 : 0;
    // Its own request is answered within a moment; three seconds apart is
    // somebody else's size.
    if (apart < 3) return;
    apart = 0;
    sizedElsewhere = true;
    applyFit(session);
    say($('size-note'), 'Another viewer changed this desktop\'s size: it is shown scaled. Resize this window to take '
      + 'the desktop back to it.');
  }, 1000);
}

// Full screen, with the keyboard where the browser lets a page have it: in
// full screen chromium passes Ctrl+W, Alt+Tab and the like to a page that
// has locked the keyboard.
$('fullscreen').addEventListener('click', async () => {
  if (document.fullscreenElement) {
    await document.exitFullscreen();
    return;
  }
  try {
    await $('viewer').requestFullscreen();
    if (navigator.keyboard && navigator.keyboard.lock) await navigator.keyboard.lock().catch(() => {});
  } catch {
    status('This browser does not allow full screen here.');
  }
  if (rfb) rfb.focus();
});
// In full screen the bar shows only when asked for, and goes again once
// one of its controls was used.
function showBar(shown) {
  $('viewer').classList.toggle('bar-shown', shown);
  $('bar-handle').textContent = shown ? 'Hide the bar' : 'Show the bar';
  $('bar-handle').setAttribute('aria-expanded', String(shown));
}
$('bar-handle').addEventListener('click', () => {
  showBar(!$('viewer').classList.contains('bar-shown'));
  if (!$('viewer').classList.contains('bar-shown') && rfb) rfb.focus();
});
$('viewer-bar').addEventListener('click', (event) => {
  if (document.fullscreenElement && event.target.closest('button')) showBar(false);
});
document.addEventListener('fullscreenchange', () => {
  showBar(false);
  $('fullscreen').textContent = document.fullscreenElement ? 'Leave full screen' : 'Full screen';
  if (!document.fullscreenElement && navigator.keyboard && navigator.keyboard.unlock) navigator.keyboard.unlock();
});

// The keys a browser keeps for itself, sent as X key presses.
const KEYSYMS = {
  ctrl: [0xffe3, 'ControlLeft'], alt: [0xffe9, 'AltLeft'], delete: [0xffff, 'Delete'], tab: [0xff09, 'Tab'],
  w: [0x0077, 'KeyW'], t: [0x0074, 'KeyT'], n: [0x006e, 'KeyN'], escape: [0xff1b, 'Escape'],
};
$('show-keys').addEventListener('click', () => {
  const open = $('keys').hidden;
  show($('keys'), open);
  $('show-keys').setAttribute('aria-expanded', String(open));
});
for (const key of document.querySelectorAll('#keys button')) {
  key.addEventListener('click', () => {
    if (!rfb) return;
    const keys = key.dataset.keys.split(' ').map((name) => KEYSYMS[name]);
    for (const [keysym, code] of keys) rfb.sendKey(keysym, code, true);
    for (const [keysym, code] of [...keys].reverse()) rfb.sendKey(keysym, code, false);
    rfb.focus();
  });
}

// The last picture of the desktop stays, dimmed, with the state in words,
// while it is away; it goes once the new connection has drawn a frame.
let lastCanvas = null;  // the canvas of the connection last drawn, kept when it goes

function keepPicture(text) {
  const canvas = lastCanvas;
  if (canvas && canvas.width > 0 && $('still').hidden) {
    try {
      $('still-image').src = canvas.toDataURL();
    } catch {
      $('still-image').removeAttribute('src');
    }
  }
  $('still-text').textContent = text;
  show($('still'), true);
}

function dropPicture() {
  if (!viewed) lastCanvas = null;
  show($('still'), false);
  $('still-image').removeAttribute('src');
}

// Once `session` has drawn its first frame (its canvas is transparent
// before), the kept picture goes.
function whenDrawn(session) {
  const started = performance.now();
  const look = () => {
    if (rfb !== session) return;
    const canvas = $('screen').querySelector('canvas');
    let drawn = false;
    try {
      drawn = canvas && canvas.width > 0 && canvas.getContext('2d').getImageData(0, 0, 1, 1).data[3] === 255;
    } catch {
      drawn = true;
    }
    if (drawn || performance.now() - started > 5000) dropPicture();
    else requestAnimationFrame(look);
  };
  requestAnimationFrame(look);
}

function later(text) {
  failures += 1;
  const seconds = Math.min(2 ** Math.min(failures - 1, 3), 8);
  status('Reconnecting');
  keepPicture(`${text} Trying again in ${seconds} s…`);
  clearTimeout(retry);
  retry = setTimeout(connect, seconds * 1000);
}

async function lost(desktop) {
  if (viewed !== desktop) return;
  status('Reconnecting');
  keepPicture('The connection was lost. Checking the desktop…');
  let running;
  try {
    running = await stillRunning();
  } catch (error) {
    if (viewed === desktop) later(error.brief ?? error.message);
    return;
  }
  if (viewed !== desktop) return;
  if (!running) {
    const why = WHY_ENDED[endedReason];
    ended(why ? `${desktop.name} has ended. ${why}` : `${desktop.name} has ended.`);
    return;
  }
  later('The connection was lost.');
}

$('leave').addEventListener('click', leaveDesktop);
$('viewer-stop').addEventListener('click', () => viewed && askToStop(viewed));
$('show-clipboard').addEventListener('click', () => {
  const open = $('clipboard').hidden;
  show($('clipboard'), open);
  $('show-clipboard').setAttribute('aria-expanded', String(open));
  if (open) $('clipboard-text').focus();
});
$('clipboard-text').addEventListener('input', () => {
  if (viewed) clipboards.set(keyOf(viewed), $('clipboard-text').value);
});
$('send-clipboard').addEventListener('click', () => {
  if (rfb) rfb.clipboardPasteFrom($('clipboard-text').value);
  if (rfb) rfb.focus();
});

// Logging out follows the login's kind. Where the site names its web
// server's logout (single sign-on: "logout_url"), the page goes there and
// the login ends. Else the login is taken for HTTP basic authentication,
// which browsers keep for the tab's life: a request with a login that the
// server refuses makes chromium and firefox forget the one they hold for
// the realm. That is no proof for every browser and every kind of login,
// so the page says plainly that closing the browser is what ends it.
let loggedOut = false;
let logoutAddress = null;
$('logout').addEventListener('click', async () => {
  loggedOut = true;
  disconnect();
  if (logoutAddress) {
    location.assign(logoutAddress);
    return;
  }
  viewed = null;
  $('screen').replaceChildren();
  show($('viewer'), false);
  show($('home'), false);
  show($('logout'), false);
  say($('who'), '');
  try {
    await fetch('/dorlane', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Authorization: `Basic ${btoa('logged-out:')}` },
      body: '{"method":"desktops"}',
      cache: 'no-store',
    });
  } catch {
    // The page says so all the same.
  }
  show($('gone'), true);
  document.title = 'Logged out – Desktops';
});

// The list stays current while it is shown: a desktop that ended by itself
// leaves it.
setInterval(() => {
  if (!viewed && !starting && !loggedOut && document.visibilityState === 'visible') refresh();
}, 10000);
// The pictures are recent: taken when the list is shown and every few
// seconds while it is.
setInterval(refreshPictures, 5000);

loadHosts().then(refresh).then(refreshPictures);
