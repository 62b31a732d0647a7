// Turns a chat's text and font into DOM nodes. Everything from the wire goes in through
// textContent and checked style properties only: a chat is text, whatever it looks like.
import {kEmoticonSet, EmoticonUrl} from "./emoticons.js";

// A message shows at most this many pictures; further tokens stay text, as on the desktop.
export const kMaxPictures = 100;

// /{e:NAME}: NAME 1 to 100 characters, none of / \ { } CR LF.
const kTokenPattern = /\/\{e:([^\/\\{}\r\n]{1,100})\}/g;

// Splits text into runs: {text} and {emoticon: NAME}, the latter only for known names and
// only for the first kMaxPictures of them.
export function SplitEmoticons(text) {
  const runs = [];
  let pictures = 0;
  let last = 0;
  for (const match of text.matchAll(kTokenPattern)) {
    const name = match[1];
    if (!kEmoticonSet.has(name) || pictures >= kMaxPictures)
      continue;
    if (match.index > last)
      runs.push({text: text.slice(last, match.index)});
    runs.push({emoticon: name});
    ++pictures;
    last = match.index + match[0].length;
  }
  if (last < text.length)
    runs.push({text: text.slice(last)});
  return runs;
}

// The chat's text for a notification or a tab's hint: pictures become "[表情]".
export function PlainText(text) {
  return SplitEmoticons(NormalLines(text)).map(run => run.text ?? "[表情]").join("");
}

function NormalLines(text) {
  return String(text ?? "").replace(/\r\n?/g, "\n");
}

// A font family name as a CSS string; control characters could end the declaration early.
function FamilyValue(name) {
  const clean = name.replace(/[\u0000-\u001f\u007f"\\]/g, "");
  return clean === "" ? "" : `"${clean}", sans-serif`;
}

// Applies the chat's font object (the JSON of the wire's font record) to element. Fields that
// are missing or of the wrong kind leave the page's own style.
export function ApplyFont(element, font) {
  if (!font || typeof font !== "object")
    return;
  if (typeof font.name === "string" && font.name !== "") {
    const family = FamilyValue(font.name);
    if (family !== "")
      element.style.fontFamily = family;
  }
  if (typeof font.color === "string" && /^#[0-9a-fA-F]{6}$/.test(font.color))
    element.style.color = font.color;
  if (Number.isInteger(font.size) && font.size > 0)
    element.style.fontSize = `${Math.min(72, Math.max(6, font.size))}pt`;
  if (font.bold === true)
    element.style.fontWeight = "bold";
  if (font.italic === true)
    element.style.fontStyle = "italic";
  const lines = [];
  if (font.underline === true)
    lines.push("underline");
  if (font.strike === true)
    lines.push("line-through");
  if (lines.length > 0)
    element.style.textDecorationLine = lines.join(" ");
}

// The body of one chat: its text (lines kept by CSS white-space) with the known emoticons as
// pictures, in the chat's font.
export function ChatBody(text, font) {
  const body = document.createElement("div");
  body.className = "msg-body";
  ApplyFont(body, font);
  for (const run of SplitEmoticons(NormalLines(text))) {
    if (run.emoticon !== undefined) {
      const img = document.createElement("img");
      img.className = "emoticon";
      img.src = EmoticonUrl(run.emoticon);
      img.alt = `/{e:${run.emoticon}}`;
      img.title = run.emoticon.replace(/\.gif$/, "");
      body.append(img);
    } else {
      body.append(document.createTextNode(run.text));
    }
  }
  return body;
}

// The wire's SendTime is days since 1899-12-30 in the server's local time; shown as that wall
// clock, whatever the browser's time zone.
export function WireTimeText(days) {
  if (typeof days !== "number" || !Number.isFinite(days) || days <= 0)
    return "";
  const date = new Date(Math.round((days - 25569) * 86400000));
  if (Number.isNaN(date.getTime()))
    return "";
  const two = n => String(n).padStart(2, "0");
  return `${date.getUTCFullYear()}-${two(date.getUTCMonth() + 1)}-${two(date.getUTCDate())} ` +
         `${two(date.getUTCHours())}:${two(date.getUTCMinutes())}:${two(date.getUTCSeconds())}`;
}

export function LocalTimeText(date = new Date()) {
  const two = n => String(n).padStart(2, "0");
  return `${date.getFullYear()}-${two(date.getMonth() + 1)}-${two(date.getDate())} ` +
         `${two(date.getHours())}:${two(date.getMinutes())}:${two(date.getSeconds())}`;
}

// One entry of a conversation's log. record: {kind: "in" | "out" | "failed" | "info",
// name, time, text, font}. "failed" is a chat the server could not keep; "info" a line of the
// page's own.
export function MessageEntry(record) {
  const entry = document.createElement("div");
  entry.className = `msg msg-${record.kind}`;
  if (record.kind === "info") {
    entry.textContent = record.text;
    return entry;
  }
  if (record.kind === "failed") {
    const why = document.createElement("div");
    why.className = "msg-failed-why";
    why.textContent = "发送失败：服务器无法保存离线消息";
    entry.append(why);
  } else {
    const head = document.createElement("div");
    head.className = "msg-head";
    const who = document.createElement("span");
    who.className = "msg-name";
    who.textContent = record.name ?? "";
    const when = document.createElement("span");
    when.className = "msg-time";
    when.textContent = record.time ?? "";
    head.append(who, when);
    entry.append(head);
  }
  entry.append(ChatBody(record.text, record.font));
  return entry;
}
