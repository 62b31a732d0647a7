// The page: login and registration, the contact list, the conversations. Text from the wire
// reaches the DOM through textContent only (message-view.js for chats).
import {TWebSession, SocketUrl} from "./connection.js";
import {TContactList, OnlineCodes} from "./contacts.js";
import {THistory, CodeKey} from "./history.js";
import {kEmoticonNames, EmoticonUrl, kFaceNames, FaceUrl} from "./emoticons.js";
import {MessageEntry, PlainText, WireTimeText, LocalTimeText} from "./message-view.js";

const $ = id => document.getElementById(id);
// How many kept messages a conversation shows when it opens.
const kHistoryShown = 50;
const kRegisterTimeoutMs = 10000;

const session = new TWebSession(SocketUrl());
const contacts = new TContactList();
let history = null;
let historyFor = "";  // the account history was opened for
const conversations = new Map();  // CodeKey -> {code, log, tab, ready, pending}
const unread = new Map();  // CodeKey -> count
let activeKey = "";
let retryTimer = 0;
let uidCounter = 0;
// Frames wait for the history of a new login to open, so a replayed chat is kept in it too.
let ready = Promise.resolve();

// ---- small helpers ----

function El(tag, className, text) {
  const element = document.createElement(tag);
  if (className)
    element.className = className;
  if (text !== undefined)
    element.textContent = text;
  return element;
}

function ShowView(name) {
  for (const view of ["viewLogin", "viewRegister", "viewMain"])
    $(view).hidden = view !== name;
}

function LoginInfo(text) {
  $("loginInfo").textContent = text;
}

function Toast(text, kind = "error") {
  const toast = El("div", `toast toast-${kind}`, text);
  const close = El("button", "toast-close", "×");
  close.type = "button";
  close.addEventListener("click", () => toast.remove());
  toast.append(close);
  $("toasts").append(toast);
  while ($("toasts").children.length > 4)
    $("toasts").firstElementChild.remove();
}

function ShowNotice(title, body) {
  $("dlgNoticeTitle").textContent = title;
  $("dlgNoticeBody").replaceChildren(body);
  if (!$("dlgNotice").open)
    $("dlgNotice").showModal();
}

function NewUid() {
  return `${Date.now().toString(36)}-${(++uidCounter).toString(36)}-${Math.random().toString(36).slice(2, 8)}`;
}

function DisplayName(code) {
  const user = contacts.Find(code);
  return user && user.name ? user.name : code;
}

function Phone() {
  return window.matchMedia("(max-width: 700px)").matches;
}

// ---- login and registration ----

$("formLogin").addEventListener("submit", event => {
  event.preventDefault();
  const code = $("edUserCode").value.trim();
  if (code === "") {
    LoginInfo("请输入帐号.");
    return;
  }
  LoginInfo("正在登录...");
  $("btnLogin").disabled = true;
  session.Login(code, $("edUserPass").value);
});

$("linkRecover").addEventListener("click", event => {
  event.preventDefault();
  ShowNotice("找回密码", El("p", "", "服务器不保存可以找回的密码。请联系服务器的管理员,为您的帐号设置一个新密码。" +
                                      `服务器地址:${window.location.host}`));
});

$("linkRegister").addEventListener("click", event => {
  event.preventDefault();
  $("registerInfo").textContent = "";
  $("edRegCode").value = $("edUserCode").value;
  ShowView("viewRegister");
  $("edRegCode").focus();
});

$("btnRegCancel").addEventListener("click", () => ShowView("viewLogin"));

for (const face of kFaceNames)
  $("cboFace").append(new Option(face, face));
$("cboFace").addEventListener("change", () => { $("imgRegFace").src = FaceUrl($("cboFace").value); });
$("imgRegFace").src = FaceUrl(kFaceNames[0]);

// One registration over a short connection of its own, as no login is needed for it.
function Register(fields) {
  return new Promise(resolve => {
    const socket = new WebSocket(SocketUrl());
    let done = false;
    const finish = result => {
      if (done)
        return;
      done = true;
      clearTimeout(timer);
      socket.close();
      resolve(result);
    };
    const timer = setTimeout(() => finish({timeout: true}), kRegisterTimeoutMs);
    socket.onopen = () => {
      const content = Object.entries(fields).map(([name, value]) => `\u0001${name}=${value}`).join("");
      socket.send(JSON.stringify({type: 7, from: fields.UserCode, content}));
    };
    socket.onmessage = event => {
      let frame;
      try {
        frame = JSON.parse(event.data);
      } catch {
        return;
      }
      if (frame && frame.error !== undefined)
        finish({error: frame.message || frame.error});
      else if (frame && frame.type === 7)
        finish({result: frame.result});
    };
    socket.onclose = () => finish({timeout: true});
  });
}

$("formRegister").addEventListener("submit", async event => {
  event.preventDefault();
  const fields = {UserCode: $("edRegCode").value.trim(), UserName: $("edRegName").value.trim(),
                  UserPass: $("edRegPass").value, UserFace: $("cboFace").value, GroupCode: "01"};
  // These would break the packing of the fields.
  if (Object.values(fields).some(value => /[\u0001\r\n]/.test(value)) || fields.UserCode === "") {
    $("registerInfo").textContent = "注册失败:未知错误!";
    return;
  }
  $("btnReg").disabled = true;
  $("registerInfo").textContent = "正在注册...";
  const answer = await Register(fields);
  $("btnReg").disabled = false;
  if (answer.result === 2) {
    $("edUserCode").value = fields.UserCode;
    $("edUserPass").value = "";
    LoginInfo("注册成功!");
    ShowView("viewLogin");
    $("edUserPass").focus();
    return;
  }
  $("registerInfo").textContent = answer.error !== undefined ? answer.error
                                  : answer.timeout ? "注册失败:连接通讯服务器超时!"
                                  : answer.result === 0 ? "注册失败:用户已经存在!"
                                  : "注册失败:未知错误!";
});

// ---- the session ----

session.addEventListener("login", event => {
  if (event.result !== 2)
    return;
  const reply = event.reply;
  const [name = "", face = "", group = ""] = String(reply.to ?? "").split("\u0001");
  const code = session.Code;
  $("btnLogin").disabled = false;
  HideBanner();
  if (historyFor !== CodeKey(code)) {
    StartAccount(code, {name, face, group});
    const account = CodeKey(code);
    historyFor = account;
    ready = THistory.Open(window.location.host, code).then(opened => {
      if (historyFor === account)
        history = opened;
      else if (opened)
        opened.Close();
    });
  } else {
    contacts.NewConnection();
  }
  $("labelStatus").textContent = "[在线]";
  contacts.SetOnline(OnlineCodes(reply.content));
  session.Send({type: 6, from: code});
  AskUnknown(OnlineCodes(reply.content));
  RenderAll();
  if ("Notification" in window && Notification.permission === "default")
    Notification.requestPermission().catch(() => {});
});

function StartAccount(code, profile) {
  EndAccount();
  contacts.Reset(code, profile);
  ShowView("viewMain");
  document.body.classList.remove("show-chat");
}

function EndAccount() {
  for (const conversation of conversations.values()) {
    conversation.log.remove();
    conversation.tab.remove();
  }
  conversations.clear();
  unread.clear();
  activeKey = "";
  if (history)
    history.Close();
  history = null;
  historyFor = "";
  RenderChatHead();
}

const kEndTexts = {
  "wrong-password": "用户密码不正确.",
  "online-already": "用户已经在其他地方登录.",
  "failed": "登录失败:未知错误.",
  "unreachable": "连接通讯服务器失败.",
  "kicked": "您已被管理员断开",
  "logout": "欢迎使用qelTiko.",
};

session.addEventListener("ended", event => {
  $("btnLogin").disabled = false;
  HideBanner();
  EndAccount();
  $("labelStatus").textContent = "[离线]";
  ShowView("viewLogin");
  LoginInfo(event.reason === "no-such-user" ? `用户${session.Code}不存在.`
                                            : kEndTexts[event.reason] ?? kEndTexts.failed);
  if (event.reason === "wrong-password") {
    $("edUserPass").value = "";
    $("edUserPass").focus();
  }
  document.title = "qelTiko";
});

session.addEventListener("offline", event => {
  $("labelStatus").textContent = "[离线]";
  contacts.SetOnline([]);
  RenderContacts();
  let left = Math.ceil(event.delayMs / 1000);
  clearInterval(retryTimer);
  const show = () => {
    $("banner").textContent = left > 0 ? `连接已断开，正在重连… ${left} 秒` : "连接已断开，正在重连…";
    $("banner").hidden = false;
  };
  show();
  retryTimer = setInterval(() => {
    --left;
    show();
    if (left <= 0)
      clearInterval(retryTimer);
  }, 1000);
});

function HideBanner() {
  clearInterval(retryTimer);
  $("banner").hidden = true;
}

$("btnLogout").addEventListener("click", () => session.Logout());

session.addEventListener("frame", event => {
  const frame = event.frame;
  ready.then(() => TakeFrame(frame));
});

function TakeFrame(frame) {
  if (frame.error !== undefined) {
    const text = String(frame.message || frame.error);
    Toast(text);
    if (frame.request === 2 && activeKey !== "")
      AddRecord(conversations.get(activeKey).code, {kind: "info", text});
    return;
  }
  switch (frame.type) {
    case 2:
    case 3:
      TakeChat(frame);
      break;
    case 4:
      contacts.SetOnline(OnlineCodes(frame.content));
      AskUnknown(OnlineCodes(frame.content));
      RenderContacts();
      break;
    case 5:
      contacts.TakeInfo(frame.content, frame.from === "*");
      RenderAll();
      break;
    case 6:
      if (frame.result === 2) {
        contacts.SetList(frame.groups, frame.users);
        AskUnknown([...contacts.Online]);
        RenderAll();
      }
      break;
    case 11:
      if (frame.to)
        AddRecord(frame.to, {kind: "failed", text: frame.content, font: frame.font});
      break;
  }
}

// Users the list lacks are asked for once per connection, in one look-up.
function AskUnknown(codes, evenBeforeList = false) {
  const ask = contacts.CodesToAsk(codes.filter(code => !contacts.IsOwn(code)), evenBeforeList);
  if (ask.length > 0)
    session.Send({type: 5, content: ask.join("\n")});
}

function TakeChat(frame) {
  const from = String(frame.from ?? "");
  if (from === "")
    return;
  if (from === "*") {
    const body = MessageEntry({kind: "in", name: "", time: WireTimeText(frame.time), text: frame.content,
                               font: frame.font});
    ShowNotice("系统通知", body);
    return;
  }
  if (contacts.EnsureKnown(from)) {
    AskUnknown([from], true);
    RenderContacts();
  }
  const key = CodeKey(from);
  AddRecord(from, {kind: "in", name: DisplayName(from), time: WireTimeText(frame.time),
                   text: frame.content, font: frame.font});
  if (!Visible(key)) {
    unread.set(key, (unread.get(key) ?? 0) + 1);
    RenderUnread();
  }
  if (document.hidden)
    Notify(from, frame.content);
}

function Notify(code, text) {
  if (!("Notification" in window) || Notification.permission !== "granted")
    return;
  try {
    const user = contacts.Find(code);
    const note = new Notification(`${DisplayName(code)}(${code})`,
                                  {body: PlainText(text).slice(0, 200), tag: CodeKey(code),
                                   icon: FaceUrl(user ? user.face : "")});
    note.onclick = () => {
      window.focus();
      OpenConversation(code);
      note.close();
    };
  } catch {
    // A browser that only notifies from a service worker: the unread count still shows it.
  }
}

// ---- conversations ----

function Visible(key) {
  return activeKey === key && !document.hidden && (!Phone() || document.body.classList.contains("show-chat"));
}

function AddRecord(peer, fields) {
  const record = {uid: NewUid(), ...fields};
  if (history)
    history.Add(peer, record);
  const conversation = Conversation(peer);
  if (conversation.ready)
    Append(conversation, record);
  else
    conversation.pending.push(record);
}

function Append(conversation, record) {
  const log = conversation.log;
  const atEnd = log.scrollHeight - log.scrollTop - log.clientHeight < 40;
  log.append(MessageEntry(record));
  if (atEnd || record.kind === "out")
    log.scrollTop = log.scrollHeight;
}

// The conversation with peer, made (with its tab, and its last messages loaded from the
// history) when there is none yet.
function Conversation(peer) {
  const key = CodeKey(peer);
  let conversation = conversations.get(key);
  if (conversation)
    return conversation;
  const log = El("div", "log");
  log.dataset.peer = peer;
  log.hidden = true;
  $("logs").append(log);
  const tab = El("div", "tab");
  tab.setAttribute("role", "tab");
  tab.dataset.peer = peer;
  const close = El("button", "tab-close", "×");
  close.type = "button";
  close.title = "关闭";
  tab.append(El("span", "tab-name"), El("span", "badge"), close);
  tab.addEventListener("click", event => {
    if (event.target === close)
      CloseConversation(key);
    else
      OpenConversation(peer);
  });
  $("tabs").append(tab);
  conversation = {code: peer, log, tab, ready: false, pending: []};
  conversations.set(key, conversation);
  LoadHistory(conversation);
  RenderTabs();
  return conversation;
}

async function LoadHistory(conversation) {
  const shown = new Set();
  if (history) {
    for (const record of await history.Last(conversation.code, kHistoryShown)) {
      shown.add(record.uid);
      conversation.log.append(MessageEntry(record));
    }
  } else {
    conversation.log.append(MessageEntry({kind: "info", text: "聊天记录不可用, 本次登录的消息不会保存"}));
  }
  for (const record of conversation.pending) {
    if (!shown.has(record.uid))
      conversation.log.append(MessageEntry(record));
  }
  conversation.pending = [];
  conversation.ready = true;
  conversation.log.scrollTop = conversation.log.scrollHeight;
}

function OpenConversation(peer) {
  const conversation = Conversation(peer);
  activeKey = CodeKey(peer);
  for (const other of conversations.values())
    other.log.hidden = other !== conversation;
  document.body.classList.add("show-chat");
  unread.delete(activeKey);
  RenderTabs();
  RenderChatHead();
  RenderUnread();
  conversation.log.scrollTop = conversation.log.scrollHeight;
  $("edInput").focus();
}

function CloseConversation(key) {
  const conversation = conversations.get(key);
  if (!conversation)
    return;
  conversation.log.remove();
  conversation.tab.remove();
  conversations.delete(key);
  if (activeKey === key) {
    activeKey = "";
    const next = [...conversations.values()].pop();
    if (next)
      OpenConversation(next.code);
    else
      document.body.classList.remove("show-chat");
  }
  RenderTabs();
  RenderChatHead();
}

function RenderChatHead() {
  const conversation = conversations.get(activeKey);
  $("chatEmpty").hidden = !!conversation;
  $("chatTitle").textContent = conversation
      ? `与 ${DisplayName(conversation.code)}(${conversation.code}) 聊天中` +
            (contacts.IsOnline(conversation.code) ? "" : " [离线]")
      : "";
  $("edInput").disabled = !conversation;
  $("btnSend").disabled = !conversation;
}

function RenderTabs() {
  for (const [key, conversation] of conversations) {
    conversation.tab.classList.toggle("active", key === activeKey);
    conversation.tab.setAttribute("aria-selected", String(key === activeKey));
    conversation.tab.querySelector(".tab-name").textContent = DisplayName(conversation.code);
    const count = unread.get(key) ?? 0;
    conversation.tab.querySelector(".badge").textContent = count > 0 ? String(count) : "";
  }
}

document.addEventListener("visibilitychange", () => {
  if (!document.hidden && activeKey !== "" && Visible(activeKey)) {
    unread.delete(activeKey);
    RenderUnread();
  }
});

$("btnBack").addEventListener("click", () => document.body.classList.remove("show-chat"));

// ---- sending ----

const kStyleButtons = {cbBold: "bold", cbItalic: "italic", cbUnderline: "underline", cbStrike: "strike"};
let colourChosen = false;

for (const id of Object.keys(kStyleButtons)) {
  $(id).addEventListener("click", () => {
    $(id).setAttribute("aria-pressed", String($(id).getAttribute("aria-pressed") !== "true"));
    PreviewFont();
  });
}
$("edFontColor").addEventListener("input", () => { colourChosen = true; PreviewFont(); });
$("cboFontName").addEventListener("change", PreviewFont);
$("cboFontSize").addEventListener("change", PreviewFont);

// The font chosen in the toolbar, or null when nothing was chosen (the server then sends the
// record a desktop client sends without a chosen font).
function CurrentFont() {
  const font = {name: $("cboFontName").value, color: colourChosen ? $("edFontColor").value : null,
                size: Number.parseInt($("cboFontSize").value, 10) || 0};
  for (const [id, field] of Object.entries(kStyleButtons))
    font[field] = $(id).getAttribute("aria-pressed") === "true";
  const chosen = font.name !== "" || font.color !== null || font.size !== 0 ||
                 Object.values(kStyleButtons).some(field => font[field]);
  return chosen ? font : null;
}

function PreviewFont() {
  const font = CurrentFont() ?? {};
  const input = $("edInput").style;
  input.fontFamily = font.name ? `"${font.name}", sans-serif` : "";
  input.color = font.color ?? "";
  input.fontWeight = font.bold ? "bold" : "";
  input.fontStyle = font.italic ? "italic" : "";
  // A decoration would also cross out the placeholder, which no ::placeholder rule undoes.
  const empty = $("edInput").value === "";
  input.textDecorationLine =
      empty ? "" : [font.underline ? "underline" : "", font.strike ? "line-through" : ""].join(" ").trim();
}
$("edInput").addEventListener("input", PreviewFont);

function SendInput() {
  const conversation = conversations.get(activeKey);
  const text = $("edInput").value.replace(/\r\n?/g, "\n");
  if (!conversation || text.trim() === "")
    return;
  if (!session.LoggedIn) {
    Toast("您当前不在线,不能发消息.");
    return;
  }
  const frame = {type: 2, to: conversation.code, content: text};
  const font = CurrentFont();
  if (font)
    frame.font = font;
  if (!session.Send(frame)) {
    Toast("您当前不在线,不能发消息.");
    return;
  }
  $("edInput").value = "";
  PreviewFont();
  AddRecord(conversation.code, {kind: "out", name: contacts.Own.name || contacts.OwnCode,
                                time: LocalTimeText(), text, font});
  if (!contacts.IsOnline(conversation.code))
    AddRecord(conversation.code, {kind: "info", text: "对方不在线，消息将在其上线后送达"});
}

$("btnSend").addEventListener("click", SendInput);
$("edInput").addEventListener("keydown", event => {
  // An input method's Enter picks a candidate; it does not send.
  if (event.key === "Enter" && !event.shiftKey && !event.isComposing && event.keyCode !== 229) {
    event.preventDefault();
    SendInput();
  }
});

// ---- emoticons ----

// Drawn on first use: fifty pictures fetched for a page that may never send one.
function FillEmoticonPicker() {
  if ($("emoticonPicker").childElementCount > 0)
    return;
  for (const name of kEmoticonNames) {
    const button = El("button", "emoticon-choice");
    button.type = "button";
    button.title = name.replace(/\.gif$/, "");
    const img = El("img");
    img.src = EmoticonUrl(name);
    img.alt = button.title;
    button.append(img);
    button.addEventListener("click", () => {
      const input = $("edInput");
      const token = `/{e:${name}}`;
      const at = input.selectionStart ?? input.value.length;
      input.setRangeText(token, at, input.selectionEnd ?? at, "end");
      $("emoticonPicker").hidden = true;
      input.focus();
    });
    $("emoticonPicker").append(button);
  }
}

$("btnEmoticon").addEventListener("click", event => {
  event.stopPropagation();
  FillEmoticonPicker();
  $("emoticonPicker").hidden = !$("emoticonPicker").hidden;
});
document.addEventListener("click", event => {
  if (!$("emoticonPicker").hidden && !$("emoticonPicker").contains(event.target))
    $("emoticonPicker").hidden = true;
});

// ---- the contact list ----

const collapsed = new Set();
$("edFilter").addEventListener("input", RenderContacts);

function RenderAll() {
  RenderContacts();
  RenderTabs();
  RenderChatHead();
}

function RenderContacts() {
  const own = contacts.Own;
  $("imgOwnFace").src = FaceUrl(own.face);
  $("labelOwnName").textContent = `${own.name || own.code}(${own.code})`;
  const filter = $("edFilter").value.trim().toLowerCase();
  const groups = [];
  for (const group of contacts.View()) {
    const users = group.users.filter(user => filter === "" || user.code.toLowerCase().includes(filter) ||
                                             user.name.toLowerCase().includes(filter));
    const details = El("details", "group");
    details.dataset.group = group.name;
    details.open = !collapsed.has(group.code);
    details.addEventListener("toggle", () => {
      if (details.open)
        collapsed.delete(group.code);
      else
        collapsed.add(group.code);
    });
    const online = users.filter(user => contacts.IsOnline(user.code)).length;
    details.append(El("summary", "", `${group.name} [${online}/${users.length}]`));
    for (const user of users)
      details.append(ContactItem(user));
    groups.push(details);
  }
  $("contactList").replaceChildren(...groups);
  RenderUnread();
}

function ContactItem(user) {
  const item = El("div", "contact");
  item.dataset.code = user.code;
  item.tabIndex = 0;
  item.setAttribute("role", "button");
  const online = contacts.IsOnline(user.code);
  item.classList.toggle("online", online);
  const face = El("img", "face");
  face.src = FaceUrl(user.face);
  face.alt = "";
  const text = El("div", "contact-text");
  text.append(El("div", "contact-name", user.name || user.code), El("div", "contact-code", user.code));
  item.append(face, text, El("span", "badge"));
  item.title = online ? "在线" : "离线";
  const open = () => OpenConversation(user.code);
  item.addEventListener("click", open);
  item.addEventListener("keydown", event => {
    if (event.key === "Enter")
      open();
  });
  return item;
}

function RenderUnread() {
  let total = 0;
  for (const item of $("contactList").querySelectorAll(".contact")) {
    const count = unread.get(CodeKey(item.dataset.code)) ?? 0;
    item.querySelector(".badge").textContent = count > 0 ? String(count) : "";
  }
  for (const count of unread.values())
    total += count;
  document.title = total > 0 ? `(${total}) qelTiko` : "qelTiko";
  RenderTabs();
}

ShowView("viewLogin");
RenderChatHead();
$("edUserCode").focus();
