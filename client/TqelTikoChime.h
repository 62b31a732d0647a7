#pragma once

#include <QTimer>
#include <cstdint>
#include <vector>

// The short sound of a chat, made here rather than read from a file: two soft sine tones, the
// second a fifth above the first, each faded in and out so neither clicks. Played through
// ALSA, whose library is looked for at the first play in the process and then kept loaded
// (unloading it would lose the configuration it caches): without it, or without a sound
// device, nothing sounds and nothing is said. UI thread only; playing never waits for the
// sound to end.
class TqelTikoChime {
 public:
  static constexpr int kSampleRate = 22050;
  static constexpr int kToneMs = 90;

  TqelTikoChime();
  ~TqelTikoChime();
  TqelTikoChime(const TqelTikoChime&) = delete;
  TqelTikoChime& operator=(const TqelTikoChime&) = delete;

  // Signed 16-bit mono samples at kSampleRate.
  static std::vector<std::int16_t> Samples();
  void Play();

 private:
  void ClosePcm();

  void* Pcm = nullptr;  // the device while a chime may still be playing
  // Closes the device once the chime has had time to sound (it plays from ALSA's buffer).
  QTimer Closer;
};
