// A tone played to a null sink comes back through the sink's monitor, the way a parent hears
// its own earpiece through a loopback microphone.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "audio_process.h"
#include "frames.h"
#include "tone_period.h"
#include "tones.h"

namespace orvel::test {
namespace {

using namespace std::chrono_literals;

constexpr double kAmplitude = 0.5;
const double kToneRms = kAmplitude / std::sqrt(2.0);
const std::string kSpeaker = "native:out:speaker";
const std::string kLoopback = "native:in:speaker.monitor";

// A null sink with its monitor as the microphone, and the helpers that play and hear a tone
// through it. open() starts the server, the sink and the process.
class Loopback {
 protected:
  void open(ServerKind kind, const std::vector<std::string>& sinkArgs) {
    started_ = startSoundServer(kind);
    started_->addNullSink("speaker", "Speaker", sinkArgs);
    process_ = std::make_unique<AudioProcess>(*started_);
    ASSERT_EQ(process_->request(startRequest({kLoopback}, {kSpeaker}, "call-1")),
              R"({"generation":"call-1","id":1000,"ok":true})");
  }

  void close() {
    if (!process_) return;
    EXPECT_EQ(process_->finish(10s), 0);
    EXPECT_EQ(process_->child().errors(), "");
  }

  // Queues the samples in requests of 200 ms, the size a parent streams in. (One request of a
  // whole second also works, but under a sanitizer its parsing alone can hold the loop for
  // longer than the 100 ms after which the frame clock resynchronises.) Returns the last reply.
  std::string play(const std::vector<std::int16_t>& samples) {
    std::string reply;
    for (std::size_t begin = 0; begin < samples.size(); begin += 4800) {
      const std::size_t end = std::min(samples.size(), begin + 4800);
      reply = process_->request(
          {{"op", "play"},
           {"generation", "call-1"},
           {"deviceId", kSpeaker},
           {"samples", std::vector<std::int16_t>(samples.begin() + begin, samples.begin() + end)}});
    }
    return reply;
  }
  std::string command(const std::string& op, nlohmann::json extra = nlohmann::json::object()) {
    extra["op"] = op;
    extra["generation"] = "call-1";
    extra["deviceId"] = kSpeaker;
    return process_->request(extra);
  }

  // The loopback microphone's next `events` frames events.
  std::vector<std::int16_t> hear(std::size_t events) {
    FrameLog log(1);
    for (std::size_t i = 0; i < events; ++i) log.add(process_->nextEvent("frames", 2s).json);
    if (log.jumps != 0) resynchronised_ = true;
    return log.samples[0];
  }

  // A frame clock that resynchronises (it may, when the machine stalls the process for more
  // than 100 ms) drops captured audio and voids a measurement. Such an attempt is discarded
  // with its findings and the scenario runs again, up to three times.
  template <class Scenario>
  void measure(Scenario scenario) {
    for (int attempt = 1;; ++attempt) {
      resynchronised_ = false;
      ::testing::TestPartResultArray results;
      {
        ::testing::ScopedFakeTestPartResultReporter intercept(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
        scenario();
      }
      if (!resynchronised_ || attempt == 3) {
        for (int i = 0; i < results.size(); ++i) {
          const auto& result = results.GetTestPartResult(i);
          ADD_FAILURE_AT(result.file_name() ? result.file_name() : "?", result.line_number())
              << result.message();
        }
        EXPECT_FALSE(resynchronised_) << "the frame clock resynchronised in every attempt";
        return;
      }
      process_->discardEvents(1500ms);  // let the last attempt's audio play out
    }
  }

  static std::string ok(const std::string& reply) { return reply.substr(reply.find("\"ok\"")); }

  std::unique_ptr<SoundServer> started_;
  std::unique_ptr<AudioProcess> process_;
  bool resynchronised_ = false;
};

// The server's default sink: stereo on PulseAudio, mono on the PipeWire kinds (see addNullSink).
class LoopbackTest : public Loopback, public ::testing::TestWithParam<ServerKind> {
 protected:
  void SetUp() override { open(GetParam(), {}); }
  void TearDown() override { close(); }
};

TEST_P(LoopbackTest, ToneComesBackAtItsFrequencyAndLevel) {
  measure([&] {
    process_->discardEvents(0ms);
    EXPECT_EQ(ok(play(tone(1000.0, kAmplitude, kRate))), R"("ok":true})");
    const auto heard = hear(100);  // 2 s
    const std::size_t onset = firstLoudBlock(heard, kToneRms / 4);
    ASSERT_LT(onset, heard.size()) << "the tone never came back";
    // Half a second from inside the tone, clear of its edges.
    const std::size_t begin = onset + 2 * kFrame;
    const std::size_t end = begin + kRate / 2;
    ASSERT_LE(end, heard.size());
    EXPECT_NEAR(periodFrequency(heard, begin, end, kAmplitude / 4, kRate), 1000.0, 10.0);
    EXPECT_NEAR(steadyLevel(heard, begin, end), kToneRms, kToneRms * 0.1);
    // One second of tone, no more and no less: a 20 ms block at either edge, and a block or two
    // more where the loaded machine let the sound server run short and the tone was stretched.
    const std::size_t blocks = loudBlocks(heard, kToneRms / 4);
    EXPECT_GE(blocks, 49u);
    EXPECT_LE(blocks, 53u);
  });
}

TEST_P(LoopbackTest, VolumeScalesAndSilences) {
  for (const double volume : {0.25, 0.0, 1.0}) {
    SCOPED_TRACE(volume);
    measure([&] {
      EXPECT_EQ(ok(command("volume", {{"volume", volume}})), R"("ok":true})");
      process_->discardEvents(0ms);
      play(tone(1000.0, kAmplitude, kRate / 2));
      const auto heard = hear(60);  // 1.2 s
      if (volume == 0.0) {
        EXPECT_LT(rms(heard), 0.0005);
        return;
      }
      const std::size_t onset = firstLoudBlock(heard, kToneRms * volume / 4);
      ASSERT_LT(onset, heard.size()) << "the tone never came back";
      const std::size_t begin = onset + 2 * kFrame;
      EXPECT_NEAR(steadyLevel(heard, begin, begin + kRate / 4), kToneRms * volume,
                  kToneRms * volume * 0.1);
    });
  }
}

TEST_P(LoopbackTest, VolumeReachesAudioAlreadyQueued) {
  measure([&] {
    EXPECT_EQ(ok(command("volume", {{"volume", 1.0}})), R"("ok":true})");
    process_->discardEvents(0ms);
    play(tone(1000.0, kAmplitude, kRate));
    // Wait until the tone is heard, then turn it down while most of it is still queued.
    FrameLog log(1);
    while (firstLoudBlock(log.samples[0], kToneRms / 4) == log.samples[0].size()) {
      log.add(process_->nextEvent("frames", 2s).json);
      ASSERT_LT(log.samples[0].size(), kRate * 2u) << "the tone never came back";
    }
    if (log.jumps != 0) resynchronised_ = true;
    EXPECT_EQ(ok(command("volume", {{"volume", 0.25}})), R"("ok":true})");
    const auto heard = hear(60);
    // The tail of the tone, queued long before the change, comes back at a quarter of its level.
    std::size_t end = heard.size();
    while (end >= kFrame && rms(heard, end - kFrame, end) < kToneRms / 20) end -= kFrame;
    ASSERT_GE(end, kRate / 4) << "the tone did not go on after the change";
    const std::size_t begin = end - kRate / 5;
    EXPECT_NEAR(steadyLevel(heard, begin, end - 2 * kFrame), kToneRms / 4, kToneRms / 40);
  });
}

TEST_P(LoopbackTest, FlushCutsAQueuedSecondShort) {
  measure([&] {
    process_->discardEvents(0ms);
    play(tone(1000.0, kAmplitude, kRate));
    EXPECT_EQ(ok(command("flush")), R"("ok":true})");
    const auto heard = hear(100);
    // What the sound server had already taken plays out; the rest of the second never does.
    // (Under a sanitizer on a busy machine the loop reaches the flush later: up to half of the
    // second may be out by then, never the whole of it.)
    EXPECT_LE(loudBlocks(heard, kToneRms / 4), 25u);
    // The output is still in business after the flush.
    process_->discardEvents(0ms);
    play(tone(1000.0, kAmplitude, kRate / 2));
    const std::size_t blocks = loudBlocks(hear(80), kToneRms / 4);
    EXPECT_GE(blocks, 24u);
    EXPECT_LE(blocks, 28u);
  });
}

INSTANTIATE_TEST_SUITE_P(Servers, LoopbackTest, ::testing::ValuesIn(allServerKinds()),
                         ServerKindName());

// A sink of more than one channel: the mono output reaches each of its channels at the played
// level, and its monitor reaches the microphone as the average of its channels, so a tone comes
// back as it was played, as through miniaudio's conversion on macOS.
struct SinkLayout {
  const char* name;
  unsigned channels;
  const char* channelMap;
};

const SinkLayout kLayouts[] = {
    {"Stereo", 2, "front-left,front-right"},
    {"Surround51", 6, "front-left,front-right,front-center,lfe,rear-left,rear-right"},
};

// Half a second from inside the tone that `heard` carries, within 0.5 dB of the played level.
void expectPlayedLevel(const std::vector<std::int16_t>& heard) {
  const std::size_t onset = firstLoudBlock(heard, kToneRms / 4);
  ASSERT_LT(onset, heard.size()) << "the tone never came back";
  const std::size_t begin = onset + 2 * kFrame;
  const double level = steadyLevel(heard, begin, begin + kRate / 2);
  ASSERT_GT(level, 0.0);
  EXPECT_NEAR(20.0 * std::log10(level / kToneRms), 0.0, 0.5) << "level " << level;
}

class SinkChannelsTest : public Loopback,
                         public ::testing::TestWithParam<std::tuple<ServerKind, SinkLayout>> {
 protected:
  void SetUp() override {
    const SinkLayout& layout = std::get<1>(GetParam());
    open(std::get<0>(GetParam()), {"channels=" + std::to_string(layout.channels),
                                   std::string("channel_map=") + layout.channelMap});
  }
  void TearDown() override { close(); }
};

TEST_P(SinkChannelsTest, ToneComesBackAtThePlayedLevel) {
  measure([&] {
    process_->discardEvents(0ms);
    play(tone(1000.0, kAmplitude, kRate));
    expectPlayedLevel(hear(100));
  });
}

TEST_P(SinkChannelsTest, OutputReachesEveryChannelAtThePlayedLevel) {
  const SinkLayout& layout = std::get<1>(GetParam());
  const unsigned channels = layout.channels;
  measure([&] {
    auto recording = started_->record("speaker.monitor", kRate, channels, layout.channelMap);
    recording.read(kFrame, 5s);
    process_->discardEvents(0ms);
    play(tone(1000.0, kAmplitude, kRate));
    // The process's frames are read as they come, a block of the recording beside each, so
    // that neither the process nor the recorder waits on a full pipe.
    std::vector<std::int16_t> all;
    for (int block = 0; block < 75; ++block) {
      hear(1);
      const auto more = recording.read(kFrame, 5s);
      all.insert(all.end(), more.begin(), more.end());
    }
    for (unsigned channel = 0; channel < channels; ++channel) {
      SCOPED_TRACE(channel);
      std::vector<std::int16_t> heard;
      for (std::size_t i = channel; i < all.size(); i += channels) heard.push_back(all[i]);
      expectPlayedLevel(heard);
    }
  });
}

void PrintTo(const SinkLayout& layout, std::ostream* out) {
  *out << layout.name;
}

struct LayoutName {
  std::string operator()(const ::testing::TestParamInfo<SinkChannelsTest::ParamType>& param) const {
    return serverName(std::get<0>(param.param)) + "_" + std::get<1>(param.param).name;
  }
};

INSTANTIATE_TEST_SUITE_P(Layouts, SinkChannelsTest,
                         ::testing::Combine(::testing::ValuesIn(allServerKinds()),
                                            ::testing::ValuesIn(kLayouts)),
                         LayoutName());

}  // namespace
}  // namespace orvel::test
