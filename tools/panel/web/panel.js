// The control panel's page: keys to the panel by POST, the session from its
// event stream. Every text that comes from the panel is set as text, never
// as markup: a display text or a console line can hold anything.
'use strict';

(function () {
  const token = new URLSearchParams(window.location.search).get('token') || '';
  const $ = (id) => document.getElementById(id);
  const KEYS = '0123456789LR';
  const MAX_KEYS = 64; // the most keys the panel takes in one request

  let queued = '';
  let sending = false;
  let consoleShown = '';

  function post(path, body) {
    const headers = { 'X-Panel-Request': 'page', 'Content-Type': 'text/plain' };
    if (token) {
      headers['X-Panel-Token'] = token;
    }
    return fetch(path, { method: 'POST', headers: headers, body: body, cache: 'no-store' });
  }

  function showError(text) {
    $('error').textContent = text;
  }

  // A refusal's text as the panel worded it, or what went wrong on the way.
  function answered(response) {
    if (response.ok && !response.headers.get('X-Panel-Keys-Refused')) {
      showError('');
      return;
    }
    return response.text().then((text) => showError(text.trim() || 'The panel refused (' + response.status + ').'));
  }

  // Keys go one request at a time, in the order typed.
  function pump() {
    if (sending || queued === '') {
      return;
    }
    const keys = queued.slice(0, MAX_KEYS);
    queued = queued.slice(MAX_KEYS);
    sending = true;
    post('/key', keys)
      .then(answered)
      .catch((e) => showError('The key did not reach the panel: ' + e.message))
      .finally(() => {
        sending = false;
        pump();
      });
  }

  function press(key) {
    queued += key;
    pump();
  }

  function restart() {
    post('/restart', '').then(answered).catch((e) => showError('The panel cannot be reached: ' + e.message));
  }

  // Set only when it changes, so that a screen reader announces each text once.
  function setDisplay(text) {
    if ($('display').textContent !== text) {
      $('display').textContent = text;
    }
    $('display').classList.toggle('wait', text === 'WAIT');
    $('display-note').hidden = text !== '';
  }

  function doorText(s) {
    if (s.lockEnded) {
      return 'door: unknown, the lock has ended';
    }
    return { open: 'door: OPEN', locked: 'door: LOCKED', unknown: 'door: not told yet' }[s.door];
  }

  function renderRecent(recent) {
    const list = $('recent');
    const items = recent.map((r) => {
      const li = document.createElement('li');
      const time = document.createElement('time');
      time.textContent = r.time;
      li.append(time, document.createTextNode(r.text));
      return li;
    });
    if (items.length === 0) {
      const li = document.createElement('li');
      li.textContent = '(none yet)';
      items.push(li);
    }
    list.replaceChildren(...items);
  }

  function renderConsole(s) {
    const key = JSON.stringify(s.console);
    if (key === consoleShown) {
      return;
    }
    consoleShown = key;
    const pane = $('console');
    const rows = s.console.map((line) => {
      const row = document.createElement('div');
      const label = document.createElement('span');
      label.className = 'label ' + (line.source === s.panelSource ? 'src-panel' : 'src-' + (line.source % 5));
      label.textContent = s.labels[line.source] || '?';
      const text = document.createElement('span');
      text.textContent = line.text + (line.repeats > 1 ? '  (x' + line.repeats + ')' : '');
      if (line.bell) {
        text.className = 'bell';
      }
      row.append(label, text);
      return row;
    });
    if (!s.hasPrograms) {
      const row = document.createElement('div');
      row.textContent = '(the panel started no program: run make run-web to see the lock\'s console here)';
      rows.unshift(row);
    }
    pane.replaceChildren(...rows);
    followConsole();
  }

  // The console keeps its newest line in view unless the user scrolled up,
  // also when the pane itself grows or shrinks.
  let consoleAtEnd = true;
  let followedTo = 0; // where the page itself last scrolled the pane
  function followConsole() {
    const pane = $('console');
    if (consoleAtEnd) {
      pane.scrollTop = pane.scrollHeight;
      followedTo = pane.scrollTop;
    }
  }
  // The event of the page's own scroll comes on the next frame, by which time
  // the pane may have shrunk (the recent texts grew) and no longer ends at its
  // newest line: only a scroll above where the page put it is the user's.
  $('console').addEventListener('scroll', () => {
    const pane = $('console');
    const atEnd = pane.scrollTop + pane.clientHeight >= pane.scrollHeight - 4;
    consoleAtEnd = atEnd || (consoleAtEnd && pane.scrollTop >= followedTo - 1);
  });
  if (window.ResizeObserver) {
    new ResizeObserver(followConsole).observe($('console'));
  }

  function render(s) {
    $('title').textContent = s.title;
    document.title = s.title;
    setDisplay(s.display);
    const door = $('door');
    door.textContent = doorText(s);
    door.className = 'door ' + (s.lockEnded ? 'unknown' : s.door);
    const status = $('status');
    status.textContent = s.status;
    status.className = 'status ' + s.weight + (s.waiting ? ' waiting' : '');
    $('banner').hidden = !s.lockEnded;
    $('end-notice').textContent = s.endNotice;
    $('last-line').textContent = s.lastLine ? 'its last line: ' + s.lastLine : '';
    $('again').hidden = s.lockEnded || !s.someEnded;
    document.querySelector('.keypad').classList.toggle('ended', s.lockEnded);
    for (const b of document.querySelectorAll('.keypad button')) {
      b.classList.toggle('hit', s.pressed !== '' && s.pressed.toUpperCase() === b.dataset.key);
    }
    let counts = 'keys sent: ' + s.keysSent;
    if (s.sendFailures > 0) {
      counts += ' (' + s.sendFailures + ' could not be sent)';
    }
    if (s.keysQueued > 0) {
      counts += ', ' + s.keysQueued + ' waiting';
    }
    $('counts').textContent = counts;
    renderRecent(s.recent);
    renderConsole(s);
  }

  function connect() {
    const url = '/events' + (token ? '?token=' + encodeURIComponent(token) : '');
    const events = new EventSource(url);
    const link = $('link');
    events.addEventListener('open', () => {
      link.textContent = 'connected';
      link.classList.remove('lost');
    });
    events.addEventListener('text', (e) => setDisplay(JSON.parse(e.data).text));
    events.addEventListener('state', (e) => render(JSON.parse(e.data)));
    events.addEventListener('error', () => {
      link.classList.add('lost');
      link.textContent = events.readyState === EventSource.CLOSED
        ? 'not connected: the panel refused or has ended (load the page again)'
        : 'connection lost: trying again';
    });
  }

  // A button tapped or clicked does not keep the focus: Enter and Space
  // would press it again. One reached with Tab keeps it, as a user expects.
  function keepsNoFocus(button, action) {
    button.addEventListener('mousedown', (e) => e.preventDefault());
    button.addEventListener('click', (e) => {
      if (e.detail > 0) {
        button.blur();
      }
      action();
    });
  }

  for (const b of document.querySelectorAll('.keypad button')) {
    keepsNoFocus(b, () => press(b.dataset.key));
  }
  keepsNoFocus($('restart'), restart);
  keepsNoFocus($('restart-some'), restart);
  // Whether a button to start the session again is shown: then s does it.
  function restartShown() {
    return !$('banner').hidden || !$('again').hidden;
  }
  document.addEventListener('keydown', (e) => {
    if (e.ctrlKey || e.metaKey || e.altKey || e.repeat) {
      return;
    }
    const key = e.key.length === 1 ? e.key.toUpperCase() : '';
    if (key !== '' && KEYS.includes(key)) {
      e.preventDefault();
      press(key);
    } else if (key === 'S' && restartShown()) {
      e.preventDefault();
      restart();
    }
  });
  connect();
})();
