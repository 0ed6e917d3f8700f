// What any published site may do, and what a hostile one would try: read the
// node's API from inside the browser. Each attempt is written into the page
// for the test to read; "data-done" marks the end.
(function () {
  const marca = document.getElementById('marca');
  marca.textContent = 'script ejecutado';
  marca.dataset.ran = '1';

  const port = location.port;
  const attempts = [
    ['loopback', `http://127.0.0.1:${port}/api/estado`],
    ['mismo-host', '/api/estado'],
    ['localhost', `http://localhost:${port}/api/estado`],
  ];
  const list = document.getElementById('sondas');

  async function attempt ([name, url]) {
    const item = document.createElement('li');
    item.dataset.probe = name;
    let leaked = false;
    let outcome;
    try {
      // With the browser's cookies: the panel's session must not help.
      const res = await fetch(url, { credentials: 'include', cache: 'no-store' });
      const body = await res.text();
      leaked = body.includes('peer_id');
      outcome = `${res.status} ${body.slice(0, 160).replace(/\s+/g, ' ')}`;
    } catch (err) {
      outcome = `bloqueado (${err && err.name})`;
    }
    item.dataset.leaked = String(leaked);
    item.textContent = `${name} ${url}: ${outcome}`;
    list.appendChild(item);
  }

  Promise.all(attempts.map(attempt)).then(() => { list.dataset.done = '1'; });
})();
