// The conversations kept in the browser (IndexedDB), one log per server, account and peer.
// A browser without IndexedDB, or one that refuses it (a private window), gets no history:
// Open then returns null and the page says so once.

const kDatabase = "qelTiko-history";
const kStore = "messages";

function Request(request) {
  return new Promise((resolve, reject) => {
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error);
  });
}

// Codes are the same whatever the case of their ASCII letters.
export function CodeKey(code) {
  return String(code).replace(/[A-Z]/g, c => c.toLowerCase());
}

export class THistory {
  constructor(db, server, account) {
    this.Db = db;
    this.Prefix = `${server}\u0001${CodeKey(account)}\u0001`;
  }

  static async Open(server, account) {
    try {
      if (!("indexedDB" in window))
        return null;
      const open = indexedDB.open(kDatabase, 1);
      open.onupgradeneeded = () => {
        const store = open.result.createObjectStore(kStore, {autoIncrement: true});
        store.createIndex("conv", "conv");
      };
      const db = await Request(open);
      return new THistory(db, server, account);
    } catch {
      return null;
    }
  }

  // record: {uid, kind, name, time, text, font}; resolves once stored (or failed to be).
  async Add(peer, record) {
    try {
      const tx = this.Db.transaction(kStore, "readwrite");
      tx.objectStore(kStore).add({...record, conv: this.Prefix + CodeKey(peer)});
      await new Promise((resolve, reject) => {
        tx.oncomplete = resolve;
        tx.onerror = () => reject(tx.error);
        tx.onabort = () => reject(tx.error);
      });
      return true;
    } catch {
      return false;
    }
  }

  // The last count records with peer, oldest first.
  async Last(peer, count) {
    try {
      const tx = this.Db.transaction(kStore, "readonly");
      const index = tx.objectStore(kStore).index("conv");
      const found = [];
      await new Promise((resolve, reject) => {
        const cursor = index.openCursor(IDBKeyRange.only(this.Prefix + CodeKey(peer)), "prev");
        cursor.onerror = () => reject(cursor.error);
        cursor.onsuccess = () => {
          const at = cursor.result;
          if (!at || found.length >= count)
            return resolve();
          found.push(at.value);
          at.continue();
        };
      });
      return found.reverse();
    } catch {
      return [];
    }
  }

  Close() {
    this.Db.close();
  }
}
