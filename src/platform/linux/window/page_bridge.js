// The page bridge `window.__KESTRIMOND__`, injected into the top frame at document start. Every call goes to
// the frame as the JSON text {"command": ..., "args": ...} over the script message channel "kestrimond";
// the frame replies with {"ok":true,"value":...} or {"ok":false,"error":"..."}, so that a rejection carries
// the error text itself.
(function () {
  'use strict';
  if (window.__KESTRIMOND__) return;
  const channel = window.webkit.messageHandlers.kestrimond;
  const post = (command, args) =>
    channel.postMessage(JSON.stringify({ command: String(command), args: args === undefined ? {} : args }))
      .then((text) => {
        const answer = JSON.parse(text);
        if (answer.ok) return answer.value;
        throw answer.error;
      });
  const listeners = new Map();
  let nextId = 1;
  const listen = (event, handler) => {
    event = String(event);
    if (typeof handler !== 'function') return Promise.reject('listen needs a handler function');
    const id = nextId++;
    let handlers = listeners.get(event);
    if (!handlers) {
      handlers = new Map();
      listeners.set(event, handlers);
    }
    handlers.set(id, handler);
    const unlisten = () => {
      const current = listeners.get(event);
      if (!current || !current.delete(id)) return Promise.resolve();
      if (current.size > 0) return Promise.resolve();
      listeners.delete(event);
      return post('frame:event|unlisten', { event }).then(() => undefined);
    };
    return post('frame:event|listen', { event }).then(() => unlisten);
  };
  // The frame calls this to hand an event to its listeners.
  const deliver = (event, payload) => {
    const handlers = listeners.get(event);
    if (!handlers) return;
    for (const handler of Array.from(handlers.values())) {
      try {
        handler(payload);
      } catch (error) {
        console.error('Event handler failed:', error);
      }
    }
  };
  const bridge = {
    invoke: (command, args) => post(command, args),
    listen,
    window: Object.freeze({
      minimize: () => post('frame:window|minimize'),
      hide: () => post('frame:window|hide'),
      startDragging: () => post('frame:window|start_dragging'),
      // The page has drawn its first status: the window, which kept it covered until then, shows it.
      drawn: () => post('frame:window|drawn'),
    }),
    app: Object.freeze({ getVersion: () => post('frame:app|version') }),
  };
  Object.defineProperty(bridge, '__deliver', { value: deliver });
  Object.defineProperty(window, '__KESTRIMOND__', { value: Object.freeze(bridge) });
  // A primary-button press on an element marked as the window's drag region moves the window.
  document.addEventListener('mousedown', (event) => {
    if (event.button !== 0 || !(event.target instanceof Element)) return;
    if (!event.target.hasAttribute('data-drag-region')) return;
    event.preventDefault();
    post('frame:window|start_dragging').catch(() => {});
  }, true);
})();
