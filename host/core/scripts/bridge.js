// The page side of the command bridge (see docs/bridge.md): a function the shell calls with whether
// the document is the top document of one of its own pages, the bridge key, and the path, header,
// header value and piece size of the fetches of an answer's bytes. It installs
// window.__QUIBEL_IPC__ once per document, in the shell's own pages only. The message handler and
// the key are captured before any page script runs, so a page cannot intercept them later; frames
// never see the key.
(function (ownPage, key, bytesPath, bytesHeader, bytesHeaderValue, piece) {
  if (!ownPage || window.__QUIBEL_IPC__) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.quibel;
  if (!channel) return;
  var post = channel.postMessage.bind(channel);
  // The builtins the calls go through, taken before any page script can replace them: a page that
  // changes String.prototype.slice, Promise.prototype.then or the Response methods neither breaks
  // its calls nor leaves their bytes unfetched.
  var uncurry = Function.prototype.bind.bind(Function.prototype.call);
  var getter = function (proto, name) { return uncurry(Object.getOwnPropertyDescriptor(proto, name).get); };
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var toText = String;
  var charCodeAt = uncurry(String.prototype.charCodeAt);
  var slice = uncurry(String.prototype.slice);
  var indexOf = uncurry(String.prototype.indexOf);
  var toNumber = Number;
  var then = uncurry(Promise.prototype.then);
  var fetch = window.fetch.bind(window);
  var responseOk = getter(Response.prototype, "ok");
  var arrayBuffer = uncurry(Response.prototype.arrayBuffer);
  var byteLength = getter(ArrayBuffer.prototype, "byteLength");
  var Bytes = Uint8Array;
  var List = Array;
  var fill = uncurry(Array.prototype.fill);
  var create = Object.create;
  var origin = window.location.origin;
  var listeners = new Map();
  var nextId = 1;
  function invoke(command, args) {
    // One JSON text, which the native side reads as a plain string. The envelope is written here,
    // so no toJSON of the page ever sees the key; a value JSON cannot hold counts as no arguments.
    var text = args === undefined || args === null ? undefined : stringify(args);
    var message = '{"cmd":' + stringify(toText(command)) + ',"key":"' + key + '","args":' + (text === undefined ? "null" : text) + "}";
    return then(post(message), function (reply) {
      if (charCodeAt(reply, 0) === 35) return bytes(slice(reply, 1));
      reply = parse(reply);
      if (reply.ok) return reply.value;
      throw reply.error;
    });
  }
  // Bytes are fetched from the page's own origin with the reply's single-use token ("TOKEN:SIZE"),
  // a piece at a time, each asked for while the one before is copied; the caller still gets the
  // array of numbers. Between pieces the web process serves its other pages. The shell gives them
  // only to a POST of the page's own origin with the bridge's header. The options have no
  // prototype, so no property the page puts on Object.prototype (a signal, a body, an iterator)
  // reaches the fetch.
  function bytes(reply) {
    var colon = indexOf(reply, ":");
    var token = slice(reply, 0, colon);
    var length = toNumber(slice(reply, colon + 1));
    var headers = create(null);
    headers[bytesHeader] = bytesHeaderValue;
    var options = create(null);
    options.method = "POST";
    options.headers = headers;
    options.cache = "no-store";
    options.credentials = "omit";
    function fetchPiece(index) {
      return then(fetch(origin + bytesPath + token + "/" + index, options), function (response) {
        if (!responseOk(response)) throw "the answer's bytes are gone";
        return arrayBuffer(response);
      });
    }
    var first = fetchPiece(0);
    // Filled at its full length first, which makes the engine keep the numbers side by side: a
    // long array grown a number at a time, or made only with its length, is several times slower.
    var out = fill(new List(length), 0);
    function copy(index, fetched) {
      return then(fetched, function (buffer) {
        var at = index * piece;
        var next = at + piece < length ? fetchPiece(index + 1) : null;
        var count = byteLength(buffer);
        var view = new Bytes(buffer);
        for (var i = 0; i < count; i++) out[at + i] = view[i];
        return next === null ? out : copy(index + 1, next);
      });
    }
    return copy(0, first);
  }
  function listen(event, handler) {
    var id = nextId++;
    var name = String(event);
    if (!listeners.has(name)) listeners.set(name, new Map());
    listeners.get(name).set(id, handler);
    return Promise.resolve(function unlisten() {
      var set = listeners.get(name);
      if (set) set.delete(id);
    });
  }
  function emit(event, payload) {
    var set = listeners.get(event);
    if (!set) return;
    Array.from(set.values()).forEach(function (handler) {
      try { handler({ event: event, payload: payload }); } catch (e) { console.error(e); }
    });
  }
  Object.defineProperty(window, "__QUIBEL_IPC__", {
    value: Object.freeze({ invoke: invoke, listen: listen, __emit: emit }),
    writable: false, configurable: false, enumerable: false
  });
})
