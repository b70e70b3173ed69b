// Which Janus API the viewer page may talk to. A link chooses among the servers of the site,
// never a server of its own: the page sends the pin to the server, and shows that server's
// picture under its own origin. The site's servers are the built-in default (served by a web
// server, /janus of the page's own origin; opened from disk, http://127.0.0.1:8088/janus) and
// those that viewer-site.js lists (written by scripts/web-site --server URL).
//
// Loaded by the page as a plain script (window.keloServers) and by the tests as a module.
'use strict';

(function (root) {
  const kSchemes = ['http:', 'https:', 'ws:', 'wss:'];

  // The built-in default of a page at this location (window.location or a URL).
  function builtInServer(location) {
    return location.protocol === 'http:' || location.protocol === 'https:'
        ? location.origin + '/janus'
        : 'http://127.0.0.1:8088/janus';
  }

  // A server address as the comparison sees it: scheme, host, port and path without trailing
  // slashes; null for anything that is not a plain API address (another scheme, a user or
  // password, a query or a fragment, no address at all).
  function canonical(text, base) {
    let url;
    try {
      url = new URL(text, base);
    } catch (e) {
      return null;
    }
    if (!kSchemes.includes(url.protocol) || url.username || url.password || url.search ||
        url.hash || !url.host) {
      return null;
    }
    return url.protocol + '//' + url.host + url.pathname.replace(/\/+$/, '');
  }

  // The server the page talks to: {server} or {refusal} with the line the page shows.
  //   given: the link's server= value, or null/'' when it has none
  //   location: the page's location (its href, protocol and origin)
  //   siteServers: what viewer-site.js lists (may be missing or malformed)
  function chooseServer(given, location, siteServers) {
    const listed = Array.isArray(siteServers)
        ? siteServers.filter((s) => typeof s === 'string' && canonical(s, location.href))
        : [];
    const allowed = [builtInServer(location), ...listed];
    if (!given) return {server: listed.length ? listed[0] : allowed[0]};
    const wanted = canonical(given, location.href);
    const match = wanted && allowed.find((s) => canonical(s, location.href) === wanted);
    if (match) return {server: match};
    return {
      refusal: `the link names the server ${given}, which is not one of this site's ` +
               `(${allowed.join(', ')}); a site adds servers in viewer-site.js ` +
               '(scripts/web-site --server URL)',
    };
  }

  const api = {builtInServer, canonical, chooseServer};
  if (typeof module === 'object' && module.exports) {
    module.exports = api;
  } else {
    root.keloServers = api;
  }
})(this);
