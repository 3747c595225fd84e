// The page's only ways to reach the agent: named commands over the window
// shell's script message handler, and events the shell delivers by calling
// window.__kelvaroEvent(name, payload).

const listeners = new Map();

function messageHandler() {
  return globalThis.window?.webkit?.messageHandlers?.kelvaro;
}

// Invokes a command with one argument object. Resolves with the parsed reply
// value; rejects with an Error whose message is the agent's error text.
export async function invoke(cmd, args = {}) {
  const handler = messageHandler();
  if (!handler) throw new Error(`Command ${cmd} is unavailable outside the desktop window`);
  let text;
  try {
    text = await handler.postMessage({ cmd, args });
  } catch (error) {
    throw error instanceof Error ? error : new Error(String(error));
  }
  return typeof text === "string" ? JSON.parse(text) : text;
}

function deliver(name, payload) {
  const handlers = listeners.get(name);
  if (!handlers) return;
  for (const handler of handlers) {
    try {
      handler(payload);
    } catch {
      // one listener's failure does not stop the others
    }
  }
}

// Subscribes to an event from any source.
export function listen(name, handler) {
  if (!listeners.has(name)) listeners.set(name, []);
  listeners.get(name).push(handler);
  window.__kelvaroEvent = deliver;
}
