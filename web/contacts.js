// The contact list as the server describes it: groups and users from the contact list reply,
// online state from the login reply and presence notices, strangers for anyone else. Codes
// are compared whatever the case of their ASCII letters.
import {CodeKey} from "./history.js";

export const kOwnGroupName = "我自己";
export const kStrangerGroupName = "陌生人";
const kStrangerGroup = "\u0001strangers";
// At most this many users are asked for per connection, as the desktop client does.
const kMaxLookups = 1000;

// Rows as the JSON carries them: a string of rows joined by LF with fields joined by U+0001
// (the wire's own packing), or an array of such rows, of field arrays or of objects.
export function Rows(value) {
  let rows = [];
  if (typeof value === "string")
    rows = value.split(/\r?\n/).filter(row => row !== "");
  else if (Array.isArray(value))
    rows = value;
  return rows.map(row => {
    if (typeof row === "string")
      return row.split("\u0001");
    if (Array.isArray(row))
      return row.map(field => String(field ?? ""));
    if (row && typeof row === "object") {
      return [row.code ?? row.UserCode ?? row.GroupCode ?? "", row.name ?? row.UserName ?? row.GroupName ?? "",
              row.face ?? row.UserFace ?? "", row.group ?? row.GroupCode ?? ""].map(String);
    }
    return [];
  }).filter(fields => fields.length > 0 && fields[0] !== "");
}

// The online codes of a login reply or a presence notice: each followed by CR LF.
export function OnlineCodes(text) {
  return String(text ?? "").split(/\r\n|\r|\n/).filter(code => code !== "");
}

export class TContactList {
  constructor() {
    this.Reset("", {});
  }

  Reset(ownCode, profile) {
    this.OwnCode = ownCode;
    this.Own = {code: ownCode, name: profile.name || ownCode, face: profile.face || "",
                group: profile.group || ""};
    this.Groups = [];  // {code, name}, the list's order
    this.Users = new Map();  // CodeKey -> {code, name, face, group}
    this.Online = new Set();  // CodeKey
    this.HaveList = false;
    this.Asked = new Set();
  }

  // A new connection asks again for whom it lacks.
  NewConnection() {
    this.Asked = new Set();
  }

  IsOwn(code) {
    return CodeKey(code) === CodeKey(this.OwnCode);
  }

  SetList(groupRows, userRows) {
    this.Groups = Rows(groupRows).map(([code, name]) => ({code, name: name || code}));
    const strangers = [...this.Users.values()].filter(user => user.group === kStrangerGroup);
    this.Users = new Map();
    for (const [code, name, face, group] of Rows(userRows)) {
      if (this.IsOwn(code)) {
        this.Own = {code: this.OwnCode, name: name || code, face: face || "", group: group || ""};
        continue;
      }
      this.Users.set(CodeKey(code), {code, name: name || code, face: face || "", group: group || ""});
    }
    for (const stranger of strangers) {
      if (!this.Users.has(CodeKey(stranger.code)))
        this.Users.set(CodeKey(stranger.code), stranger);
    }
    this.HaveList = true;
  }

  SetOnline(codes) {
    this.Online = new Set(codes.map(CodeKey));
  }

  IsOnline(code) {
    return this.Online.has(CodeKey(code));
  }

  Find(code) {
    return this.IsOwn(code) ? this.Own : this.Users.get(CodeKey(code));
  }

  // Makes a stranger's item for a code nobody knows; true when it is new.
  EnsureKnown(code) {
    if (this.Find(code))
      return false;
    this.Users.set(CodeKey(code), {code, name: code, face: "", group: kStrangerGroup});
    return true;
  }

  // The codes the list has no item for (or only a stranger's), not asked for yet on this
  // connection.
  // Before the list has come every online code looks unknown, so only senders (evenBeforeList)
  // are asked for then.
  CodesToAsk(codes, evenBeforeList = false) {
    if (!this.HaveList && !evenBeforeList)
      return [];
    const ask = [];
    for (const code of codes) {
      const key = CodeKey(code);
      if (this.Find(code) && this.Find(code).group !== kStrangerGroup)
        continue;
      if (this.Asked.has(key) || this.Asked.size >= kMaxLookups)
        continue;
      this.Asked.add(key);
      ask.push(code);
    }
    return ask;
  }

  // Rows of a user info reply: only for codes asked for or already known. A stranger whose
  // row names a group of the list moves into it.
  TakeInfo(rows, notice) {
    for (const [code, name, face, group] of Rows(rows)) {
      const key = CodeKey(code);
      if (this.IsOwn(code)) {
        this.Own = {...this.Own, name: name || this.Own.name, face: face || this.Own.face};
        continue;
      }
      const known = this.Users.get(key);
      if (!known && !this.Asked.has(key))
        continue;
      const listed = this.Groups.some(g => g.code === group);
      // A profile notice renames an item where it stands.
      const where = known && (notice || known.group !== kStrangerGroup || !listed)
                        ? known.group
                        : (listed ? group : kStrangerGroup);
      this.Users.set(key, {code: known ? known.code : code, name: name || code,
                           face: face || (known ? known.face : ""), group: where});
    }
  }

  // The groups to show, in order: the own item apart, the list's groups, users of groups the
  // list does not name, then the strangers. Each group's online users come first.
  View() {
    const byGroup = new Map();
    for (const user of this.Users.values()) {
      if (!byGroup.has(user.group))
        byGroup.set(user.group, []);
      byGroup.get(user.group).push(user);
    }
    const sorted = users => users.slice().sort((a, b) =>
        (this.IsOnline(b.code) - this.IsOnline(a.code)) || a.code.localeCompare(b.code));
    const view = [{code: "\u0001own", name: kOwnGroupName, users: [this.Own]}];
    for (const group of this.Groups)
      view.push({code: group.code, name: group.name, users: sorted(byGroup.get(group.code) ?? [])});
    for (const [code, users] of byGroup) {
      if (code !== kStrangerGroup && !this.Groups.some(g => g.code === code))
        view.push({code, name: code || kStrangerGroupName, users: sorted(users)});
    }
    if (byGroup.has(kStrangerGroup))
      view.push({code: kStrangerGroup, name: kStrangerGroupName, users: sorted(byGroup.get(kStrangerGroup))});
    return view;
  }
}
