// A stand-in for the platform's global page API (window.__PLATFORM__) that
// records every command call and answers the way the shell does.
//
//   const fake = createPageApi({ commands: { open_auth: () => { throw 'no'; } } });
//   window.__PLATFORM__ = fake.api;
//
// Arguments are recorded, and answers handed back, as JSON copies: the real
// channel serialises both ways, so the page never shares objects with the
// shell, and key order and dropped `undefined` members show as the shell
// would see them.

function jsonCopy(value) {
  return value === undefined ? null : JSON.parse(JSON.stringify(value));
}

// A promise with its settle functions, for answers a test releases later.
export function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// Default command bodies. `fake.queue` plays the shell's pending list of
// login callbacks: fetched by get_auth_callbacks, shortened by
// ack_auth_callback.
const DEFAULT_COMMANDS = {
  page_ok: () => null,
  set_status: () => null,
  open_external: () => null,
  focus_ai_tab: () => 'opened',
  open_auth: () => null,
  get_auth_callbacks: (args, fake) => fake.queue,
  ack_auth_callback: (args, fake) => {
    fake.queue = fake.queue.filter((entry) => entry.id !== args.id);
    return null;
  },
};

// options.commands: { name: (args, fake) => answer | Promise }, merged over
//   the defaults; a handler that throws (or rejects) makes the call reject
//   with that value, as the shell rejects with its error text. A command
//   with no handler rejects with a text naming it.
// options.listenGate: a promise that every event subscription waits for
//   before it counts as in place.
export function createPageApi(options = {}) {
  const commands = { ...DEFAULT_COMMANDS, ...(options.commands || {}) };
  const listeners = new Map();
  let nextEventId = 1;

  const fake = {
    calls: [],
    queue: [],

    // Calls of one command, as the argument objects the shell received.
    argsOf(command) {
      return fake.calls.filter((c) => c.command === command).map((c) => c.args);
    },

    countOf(command) {
      return fake.calls.filter((c) => c.command === command).length;
    },

    setCommand(command, handler) {
      commands[command] = handler;
    },

    listenerCount(eventName) {
      return (listeners.get(eventName) || []).length;
    },

    // Sends an event to the page's listeners, like the shell's events to
    // the main window. Returns how many listeners got it.
    emit(eventName, payload) {
      const handlers = (listeners.get(eventName) || []).slice();
      const id = nextEventId++;
      for (const handler of handlers) {
        handler({ event: eventName, id, payload: jsonCopy(payload) });
      }
      return handlers.length;
    },

    // What callback intake does: queue the entry, then announce it.
    pushCallback(entry, { announce = true } = {}) {
      fake.queue.push(jsonCopy(entry));
      if (announce) fake.emit('tvk-auth-callback', entry);
    },

    api: {
      core: {
        invoke(command, args) {
          let sent;
          try {
            sent = jsonCopy(args);
          } catch (err) {
            return Promise.reject(String(err && err.message));
          }
          fake.calls.push({ command, args: sent });
          const handler = commands[command];
          if (typeof handler !== 'function') {
            return Promise.reject(`no handler for ${command}`);
          }
          return Promise.resolve()
            .then(() => handler(sent, fake))
            .then((answer) => jsonCopy(answer));
        },
      },
      event: {
        listen(eventName, handler) {
          const gate = options.listenGate || Promise.resolve();
          return Promise.resolve(gate).then(() => {
            if (!listeners.has(eventName)) listeners.set(eventName, []);
            listeners.get(eventName).push(handler);
            return () => {
              const list = listeners.get(eventName) || [];
              const at = list.indexOf(handler);
              if (at >= 0) list.splice(at, 1);
            };
          });
        },
      },
    },
  };
  return fake;
}
