// The emoticon pictures the server serves under /emoticons/, in the picker's order: the same
// names assets/EmoticonPictures.cpp draws. A token naming anything else shows as text, so this
// list is also what keeps a chat from naming an arbitrary address.
export const kEmoticonNames = [
  "smile.gif",     "laugh.gif",      "wink.gif",     "sad.gif",         "cry.gif",
  "angry.gif",     "surprise.gif",   "cool.gif",     "tongue.gif",      "kiss.gif",
  "sleep.gif",     "blush.gif",      "confused.gif", "sweat.gif",       "love.gif",
  "grin.gif",      "shy.gif",        "sick.gif",     "dizzy.gif",       "speechless.gif",
  "devil.gif",     "angel.gif",      "nerd.gif",     "shocked.gif",     "heart.gif",
  "brokenheart.gif", "rose.gif",     "sun.gif",      "moon.gif",        "star.gif",
  "rain.gif",      "lightning.gif",  "umbrella.gif", "coffee.gif",      "beer.gif",
  "cake.gif",      "gift.gif",       "thumbsup.gif", "thumbsdown.gif",  "bomb.gif",
  "music.gif",     "idea.gif",       "clock.gif",    "phone.gif",       "mail.gif",
  "money.gif",     "flower.gif",     "check.gif",    "cross.gif",       "question.gif",
  "exclamation.gif",
];

export const kEmoticonSet = new Set(kEmoticonNames);

export function EmoticonUrl(name) {
  return "/emoticons/" + encodeURIComponent(name);
}

// The face pictures users choose at registration, 1.bmp to 16.bmp (assets/FacePictures.cpp).
export const kFaceNames = Array.from({length: 16}, (_, i) => `${i + 1}.bmp`);

// A face names a file of the server's face folder; anything with a folder part does not, and
// the item shows the first face instead.
export function FaceUrl(face) {
  const plain = typeof face === "string" && face !== "" && !/[\/\\]/.test(face) && face !== ".." &&
                face !== ".";
  return "/face/" + encodeURIComponent(plain ? face : kFaceNames[0]);
}
