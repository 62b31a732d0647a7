/*
 * Synthesises the chime and plays it through ALSA entry points found at run time. Alsa resolves
 * the library a single time per process. Play closes any device still open, opens the default
 * device without blocking, and sets mono 16-bit at kSampleRate. It then writes the whole chime
 * into the device's buffer and starts Closer, whose timeout closes the device a second later. Any
 * failure along the way leaves nothing open and no sound.
 */
#include "TqelTikoChime.h"

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>

namespace {

// The few ALSA entry points used, declared here so no ALSA headers are needed to build.
using TPcmOpen = int (*)(void** pcm, const char* name, int stream, int mode);
using TPcmSetParams = int (*)(void* pcm, int format, int access, unsigned channels, unsigned rate,
                              int softResample, unsigned latencyUs);
using TPcmWrite = long (*)(void* pcm, const void* buffer, unsigned long frames);
using TPcmClose = int (*)(void* pcm);
using TErrorHandler = void (*)(const char* file, int line, const char* function, int err,
                               const char* format, ...);
using TSetErrorHandler = int (*)(TErrorHandler handler);

// ALSA's own enum values for the arguments used, passed as plain integers because its headers are
// not included.
constexpr int kStreamPlayback = 0;
constexpr int kModeNonBlock = 1;
constexpr int kFormatS16Le = 2;
constexpr int kAccessRwInterleaved = 3;
constexpr unsigned kLatencyUs = 500000;  // the buffer holds the whole chime
constexpr int kCloseAfterMs = 1000;

void QuietAlsa(const char*, int, const char*, int, const char*, ...) {}

struct TAlsa {
  TPcmOpen Open = nullptr;
  TPcmSetParams SetParams = nullptr;
  TPcmWrite Write = nullptr;
  TPcmClose Close = nullptr;
};

// The library's entry points, looked for once per process; null when there is no ALSA.
const TAlsa* Alsa() {
  // A function-local static, so the library is looked for at the first call only, even when it was
  // not found.
  static const std::optional<TAlsa> alsa = []() -> std::optional<TAlsa> {
    void* library = dlopen("libasound.so.2", RTLD_NOW | RTLD_LOCAL);
    if (!library)
      return std::nullopt;
    TAlsa found;
    found.Open = reinterpret_cast<TPcmOpen>(dlsym(library, "snd_pcm_open"));
    found.SetParams = reinterpret_cast<TPcmSetParams>(dlsym(library, "snd_pcm_set_params"));
    found.Write = reinterpret_cast<TPcmWrite>(dlsym(library, "snd_pcm_writei"));
    found.Close = reinterpret_cast<TPcmClose>(dlsym(library, "snd_pcm_close"));
    // ALSA writes its complaints (no card, no device) to standard error; a missing sound
    // device is no news for a chat client.
    if (auto quiet =
            reinterpret_cast<TSetErrorHandler>(dlsym(library, "snd_lib_error_set_handler")))
      quiet(QuietAlsa);
    if (found.Open && found.SetParams && found.Write && found.Close)
      return found;
    // A library without all four functions is of no use; it is released and the answer stays null.
    dlclose(library);
    return std::nullopt;
  }();
  return alsa ? &*alsa : nullptr;
}

}  // namespace

TqelTikoChime::TqelTikoChime() {
  Closer.setSingleShot(true);
  Closer.setInterval(kCloseAfterMs);
  QObject::connect(&Closer, &QTimer::timeout, [this] { ClosePcm(); });
}

TqelTikoChime::~TqelTikoChime() {
  ClosePcm();
}

std::vector<std::int16_t> TqelTikoChime::Samples() {
  // 22050 * 90 / 1000 = 1984 samples per tone, each faded over its first and last 496; the two
  // tones make 3968 samples, about 180 ms.
  constexpr int toneSamples = kSampleRate * kToneMs / 1000;
  constexpr int fadeSamples = toneSamples / 4;
  constexpr double frequencies[] = {880.0, 1320.0};
  // 30% of full scale, about 9830, for a soft sound.
  constexpr double amplitude = 0.3 * 32767;
  std::vector<std::int16_t> samples;
  samples.reserve(toneSamples * std::size(frequencies));
  for (const double frequency : frequencies) {
    for (int i = 0; i < toneSamples; ++i) {
      // Distance to the nearer end of the tone: at i = 248 the envelope is 0.5, and at either end
      // it is 0.
      const int edge = std::min(i, toneSamples - 1 - i);
      const double envelope = edge < fadeSamples ? static_cast<double>(edge) / fadeSamples : 1.0;
      const double value = std::sin(2 * std::numbers::pi * frequency * i / kSampleRate);
      samples.push_back(static_cast<std::int16_t>(std::lround(amplitude * envelope * value)));
    }
  }
  return samples;
}

void TqelTikoChime::Play() {
  const TAlsa* alsa = Alsa();
  if (!alsa)
    return;
  ClosePcm();
  // Non-blocking, so a device held by another program fails at once instead of stalling the UI
  // thread.
  if (alsa->Open(&Pcm, "default", kStreamPlayback, kModeNonBlock) < 0) {
    Pcm = nullptr;
    return;
  }
  if (alsa->SetParams(Pcm, kFormatS16Le, kAccessRwInterleaved, 1, kSampleRate, 1, kLatencyUs) < 0) {
    ClosePcm();
    return;
  }
  // Made at the first play and reused after that.
  static const std::vector<std::int16_t> samples = Samples();
  alsa->Write(Pcm, samples.data(), samples.size());
  Closer.start();
}

void TqelTikoChime::ClosePcm() {
  Closer.stop();
  if (Pcm)
    Alsa()->Close(Pcm);
  Pcm = nullptr;
}
