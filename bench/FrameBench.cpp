// Frame costs: building and reading one typical chat frame, and cutting a stream of frames
// out of a connection's receive buffer the way the loop thread and a task thread do.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <memory>
#include <string>
#include <vector>

#include "TSuperTcpCommand.h"
#include "TSuperTcpServer.h"

namespace {

TMessageObject TypicalChat() {
  TMessageObject message;
  message.MsgType = 2;
  message.FromCode = "100001";
  message.ToCode = "100002";
  // About what one line of chat is: GBK text with a few ASCII words.
  message.Content = "\xc4\xe3\xba\xc3\xa3\xac see you at 10:30 tomorrow? \xba\xc3\xb5\xc4";
  return message;
}

void BM_Serialize(benchmark::State& state) {
  TMessageObject message = TypicalChat();
  for (auto _ : state) {
    message.Serialize();
    benchmark::DoNotOptimize(message.FrameData());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(message.FrameSize()));
}
BENCHMARK(BM_Serialize);

void BM_Parse(benchmark::State& state) {
  TMessageObject source = TypicalChat();
  source.Serialize();
  TMessageObject message;
  for (auto _ : state) {
    message.LoadFromBuffer(source.FrameData(), source.FrameSize());
    benchmark::DoNotOptimize(message.Content.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(source.FrameSize()));
}
BENCHMARK(BM_Parse);

// A stream of typical chat frames arriving in receives of state.range(0) bytes (frames cut
// across receive boundaries as they come); every receive is appended and then cut dry.
void BM_CutFrames(benchmark::State& state) {
  const auto receiveSize = static_cast<std::size_t>(state.range(0));
  TSuperTcpCommand cutter;
  const TSuperTcpCommand::TOrigin origin{TConnectionId{0, 1}, ""};
  TMessageObject chat = TypicalChat();
  chat.Serialize();
  std::vector<std::uint8_t> stream;
  while (stream.size() < 4 * 1024 * 1024) {
    stream.insert(stream.end(), chat.FrameData(), chat.FrameData() + chat.FrameSize());
  }
  std::size_t offset = 0;
  std::int64_t frames = 0;
  for (auto _ : state) {
    if (offset + receiveSize > stream.size()) {
      // The stream holds whole frames: its tail completes the last one, and the next
      // receive starts on a frame boundary again.
      cutter.Append(stream.data() + offset, stream.size() - offset,
                    TMessageObject::kMaxFrameLength);
      while (cutter.ExtractMessage(origin)) {
        ++frames;
      }
      offset = 0;
    }
    if (!cutter.Append(stream.data() + offset, receiveSize, TMessageObject::kMaxFrameLength)
             .Ok) {
      state.SkipWithError("frame refused");
      break;
    }
    offset += receiveSize;
    while (auto message = cutter.ExtractMessage(origin)) {
      benchmark::DoNotOptimize(message.get());
      ++frames;
    }
  }
  state.SetItemsProcessed(frames);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(receiveSize));
}
BENCHMARK(BM_CutFrames)->Arg(100)->Arg(1024)->Arg(64 * 1024);

}  // namespace

BENCHMARK_MAIN();
