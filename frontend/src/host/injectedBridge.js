// The script the desktop host injects at document start into each window's top
// page (docs/host-bridge.md): it defines the frozen window.__QUENVALE_HOST__
// that src/host/index.ts wraps. The host embeds this file as it is and calls
// installHostBridge(window, config) after it, with the config as JSON: the
// window's label, its bridge key, and the names and marks of the host's side.
// Everything the page could replace later is taken when it runs.

/* exported installHostBridge */
function installHostBridge(window, config) {
  "use strict";
  if (Object.prototype.hasOwnProperty.call(window, "__QUENVALE_HOST__")) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers[config.handlerName];
  const post = handler ? handler.postMessage.bind(handler) : null;
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const later = window.setTimeout.bind(window);
  const PageError = Error;
  // Taken before any page script runs, so a page that replaces fetch does not
  // see the parcels.
  const fetchParcel = window.fetch.bind(window);
  const marks = config.replyMarks;

  function parcel(handle) {
    return fetchParcel(config.parcelUrl + handle, { cache: "no-store" }).then(
      function (response) {
        if (!response.ok) throw "host answer is no longer available";
        return response.text().catch(function () {
          throw "host answer could not be read";
        });
      },
      function () {
        throw "host answer could not be read";
      },
    );
  }

  // A command's failure: its text as the message, and the kind of its cause,
  // which the host writes before the text or the parcel handle as "kind:".
  // As a string it is the text alone, as the rejection was before it had a kind.
  class CommandFailure extends PageError {
    constructor(kind, text) {
      super(text);
      this.kind = kind;
    }
    toString() {
      return this.message;
    }
  }
  function failure(kind, text) {
    return new CommandFailure(kind, text);
  }
  function withKind(rest, settle) {
    const colon = rest.indexOf(":");
    if (colon < 0) throw "host answer has an unknown form";
    return settle(rest.slice(0, colon), rest.slice(colon + 1));
  }

  // Events whose payloads are still being fetched; later events and answers wait for them.
  let delivering = null;
  function afterDelivery(work) {
    const step = (delivering || Promise.resolve()).then(work);
    const settled = step.then(
      function () {},
      function () {},
    );
    delivering = settled;
    settled.then(function () {
      if (delivering === settled) delivering = null;
    });
    return step;
  }

  // The header and the argument text go as two strings: the host tells the
  // arguments' size from their length and refuses an over-long text unread.
  function send(header, argsText) {
    if (!post) return Promise.reject("host bridge is not available");
    header.key = config.key;
    const message = argsText === undefined ? [stringify(header)] : [stringify(header), argsText];
    return post(message)
      .then(function (reply) {
        if (typeof reply !== "string" || reply === "") throw "host answer has an unknown form";
        const rest = reply.slice(1);
        switch (reply[0]) {
          case marks.value:
            return rest;
          case marks.error:
            return withKind(rest, function (kind, text) {
              throw failure(kind, text);
            });
          case marks.valueParcel:
            return parcel(rest);
          case marks.errorParcel:
            return withKind(rest, function (kind, handle) {
              return parcel(handle).then(function (text) {
                throw failure(kind, text);
              });
            });
          default:
            throw "host answer has an unknown form";
        }
      })
      .then(function (text) {
        // An event the host sent before this answer reaches the listeners first.
        return delivering
          ? afterDelivery(function () {
              return text;
            })
          : text;
      })
      .then(function (text) {
        try {
          return parse(text);
        } catch {
          throw "JSON error: the answer is not valid JSON";
        }
      });
  }

  const listeners = new Map();
  const dropHandlers = new Set();
  function report(error) {
    later(function () {
      throw error;
    }, 0);
  }
  function dispatch(name, payloadText) {
    let payload;
    try {
      payload = parse(payloadText);
    } catch (e) {
      report(e);
      return;
    }
    const targets = name === config.dragEvent ? dropHandlers : listeners.get(name);
    if (!targets) return;
    Array.from(targets).forEach(function (fn) {
      try {
        fn(payload);
      } catch (e) {
        report(e);
      }
    });
  }
  function addTo(set, fn) {
    set.add(fn);
    let active = true;
    return function () {
      if (active) {
        active = false;
        set.delete(fn);
      }
    };
  }

  const host = {
    windowLabel: config.label,
    invoke: function (cmd, args) {
      return send({ kind: "invoke", cmd: String(cmd) }, stringify(args === undefined || args === null ? {} : args));
    },
    listen: function (event, fn) {
      const name = String(event);
      let set = listeners.get(name);
      if (!set) {
        set = new Set();
        listeners.set(name, set);
      }
      return addTo(set, fn);
    },
    window: function (op) {
      return send({ kind: "window", op: String(op) }).then(function () {
        return null;
      });
    },
    readClipboardImage: function () {
      return send({ kind: "clipboardImage" });
    },
    readClipboardFiles: function () {
      return send({ kind: "clipboardFiles" });
    },
    // The page takes keys now: the host hands over those it held until then.
    keysReady: function () {
      return send({ kind: "keysReady" }).then(function () {
        return null;
      });
    },
    convertFileSrc: function (path) {
      return "asset://localhost/" + encodeURIComponent(String(path));
    },
    onDragDrop: function (fn) {
      return addTo(dropHandlers, fn);
    },
    // A large payload comes as the handle of its parcel; events keep their order.
    __deliver: function (name, payloadText, handle) {
      if (!handle && !delivering) {
        dispatch(name, payloadText);
        return;
      }
      const ready = handle ? parcel(String(handle)) : Promise.resolve(payloadText);
      afterDelivery(function () {
        return ready;
      }).then(function (text) {
        dispatch(name, text);
      }, report);
    },
  };

  // A double click in a window-drag region toggles maximise; the press itself is
  // left to the page, which starts the drag.
  window.document.addEventListener(
    "dblclick",
    function (event) {
      const target = event.target;
      if (event.button !== 0 || !target || typeof target.closest !== "function") return;
      if (!target.closest("[" + config.dragRegion + "]")) return;
      send({ kind: "window", op: "internalToggleMaximize" }).catch(function () {});
    },
    true,
  );
  // Attachment drafts go ahead of their capture in pieces, each into its file
  // on the host's side, so no message carries a whole attachment.
  if (config.stagesDrafts) {
    host.draftStaging = Object.freeze({
      pieceChars: config.draftPieceChars,
      referencePrefix: config.stagedDraftPrefix,
      stage: function (draft, piece) {
        return send({ kind: "draft", draft: String(draft) }, String(piece));
      },
      discard: function (draft) {
        return send({ kind: "draft", draft: String(draft), discard: true }).then(function () {
          return null;
        });
      },
    });
  }
  Object.defineProperty(window, "__QUENVALE_HOST__", {
    value: Object.freeze(host),
    writable: false,
    configurable: false,
    enumerable: false,
  });
}
