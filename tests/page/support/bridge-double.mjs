// A scripted stand-in for the frame's bridge object, installed before any script of the page runs.
// The test hands it a table of answers per command; it records every call, subscription and window
// operation in one ordered log, and lets the test emit events and release answers it holds back.
//
// An answer is one of: {ok: value}, {error: text}, {hold: true} (stays open until the test releases it).
// A list of answers is used front to back; its last answer repeats.
// Runs in the page: it must not refer to anything outside itself.
export function installBridgeDouble(setup) {
  const state = {
    log: [],
    calls: [],
    handlers: {},
    held: {},
    answers: setup.commands || {},
    version: setup.version,
  };

  const copy = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));

  function nextAnswer(command) {
    const script = state.answers[command];
    if (script === undefined) return { error: "no answer scripted for " + command };
    if (Array.isArray(script)) return script.length > 1 ? script.shift() : script[0];
    return script;
  }

  function settle(command, answer) {
    if (answer.hold) {
      return new Promise((resolve, reject) => {
        (state.held[command] = state.held[command] || []).push({ resolve, reject });
      });
    }
    if ("error" in answer) return Promise.reject(answer.error);
    return Promise.resolve(copy(answer.ok));
  }

  window.__KESTRIMOND__ = {
    invoke(command, args) {
      state.log.push("invoke:" + command);
      state.calls.push({ command, args: copy(args) });
      return settle(command, nextAnswer(command));
    },
    listen(event, handler) {
      state.log.push("listen:" + event);
      (state.handlers[event] = state.handlers[event] || []).push(handler);
      return Promise.resolve(() => {});
    },
    window: {
      minimize() {
        state.log.push("window:minimize");
        return Promise.resolve();
      },
      hide() {
        state.log.push("window:hide");
        return Promise.resolve();
      },
      startDragging() {
        state.log.push("window:startDragging");
        return Promise.resolve();
      },
      drawn() {
        state.log.push("window:drawn");
        return Promise.resolve();
      },
    },
    app: {
      getVersion() {
        state.log.push("app:getVersion");
        return "error" in state.version ? Promise.reject(state.version.error) : Promise.resolve(state.version.ok);
      },
    },
  };

  window.__bridgeTest = {
    state,
    script(command, answers) {
      state.answers[command] = answers;
    },
    emit(event, payload) {
      for (const handler of state.handlers[event] || []) handler(copy(payload));
    },
    calls(command) {
      return state.calls.filter((call) => call.command === command);
    },
    release(command, answer) {
      const waiting = (state.held[command] || []).shift();
      if (!waiting) throw new Error("nothing held for " + command);
      if ("error" in answer) waiting.reject(answer.error);
      else waiting.resolve(copy(answer.ok));
    },
  };
}

