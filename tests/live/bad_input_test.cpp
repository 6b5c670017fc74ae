// Bad requests against a live configuration: the exact reply for each, and whether the
// configuration survives it.
#include <gtest/gtest.h>

#include <tuple>

#include "audio_process.h"

namespace orvel::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The fixture starts a sound server with one speaker and one microphone, launches the audio
// process against it and talks to it in JSON. Replies are compared as whole strings, so a changed
// message, key or value fails a test. What a request did to the running configuration is then
// probed from outside, by watching for events and sending a small play. The tests separate two
// outcomes: a refused play, flush or volume request with an id leaves the generation running,
// while a refused start, or a failure without an id, ends it.
const std::string kSpeaker = "native:out:speaker";
const std::string kMic = "native:in:mic";

// The request carries no id; it gets one when it is sent, so the expected reply can only be built
// afterwards from the error and that id.
struct Case {
  json request;
  std::string error;  // the failure reply's "error"
};

// Names a case by the reply it expects, so that test listings stay readable.
void PrintTo(const Case& c, std::ostream* out) {
  *out << c.error;
}

// The json type keeps object keys sorted, so the dumped text has a fixed order that can be
// compared directly: failure("x", 1000) gives {"error":"x","id":1000,"ok":false}.
std::string failure(const std::string& error, std::int32_t id) {
  return json{{"error", error}, {"id", id}, {"ok", false}}.dump();
}

// Samples are taken as json rather than as integers, so that cases can pass null, strings or
// fractions through the same helper.
json play(json samples, const std::string& generation = "g1",
          const std::string& device = kSpeaker) {
  return {{"op", "play"}, {"generation", generation}, {"deviceId", device}, {"samples", samples}};
}

// A speaker and a microphone on the server the test is parameterised with.
class BadInputBase : public ::testing::Test {
 protected:
  // Called from SetUp and not from a constructor, so the derived fixture's override is in place
  // and its test parameter can be read.
  virtual ServerKind serverKind() const = 0;
  void SetUp() override {
    server_ = startSoundServer(serverKind());
    server_->addNullSink("speaker", "Speaker");
    server_->addNullSource("mic", "Mic");
    process_ = std::make_unique<AudioProcess>(*server_);
  }
  void TearDown() override {
    // Holds for every test built on this fixture: however many requests were refused, the process
    // must still exit with 0 and have written nothing to its error output.
    EXPECT_EQ(process_->finish(10s), 0);
    EXPECT_EQ(process_->child().errors(), "");
  }

  // Sends the request with the next id and returns that id and the reply.
  std::pair<std::int32_t, std::string> send(const json& request) {
    // The id is read back from the reply, so tests need not count how many requests went before.
    const std::string reply = process_->request(request);
    return {json::parse(reply).at("id").get<std::int32_t>(), reply};
  }
  void start(const std::string& generation = "g1") {
    const auto [id, reply] = send(
        {{"op", "start"}, {"inputs", {kMic}}, {"outputs", {kSpeaker}}, {"generation", generation}});
    ASSERT_EQ(reply, json({{"generation", generation}, {"id", id}, {"ok", true}}).dump());
  }
  // Active: frames of the generation keep coming and a play of it is taken.
  void expectActive(const std::string& generation) {
    // Frames already queued may belong to an earlier generation or predate the request under test;
    // dropping them makes the next one evidence of the present state.
    process_->discardEvents(0ms);
    EXPECT_EQ(process_->nextEvent("frames", 2s).json.at("generation"), generation);
    const auto [id, reply] = send(play({1, 2, 3}, generation));
    EXPECT_EQ(reply, json({{"id", id}, {"ok", true}}).dump());
  }
  // Idle: no frames, and the generation that was active is refused.
  void expectIdle(const std::string& generation) {
    // Frames queued before the stop would otherwise be taken for new ones. After that, an event of
    // any type within the wait fails the check.
    process_->discardEvents(0ms);
    EXPECT_FALSE(process_->nextEvent(300ms).has_value());
    const auto [id, reply] = send(play({1, 2, 3}, generation));
    EXPECT_EQ(reply, failure("Stale audio generation.", id));
  }

  // Declared before the process, so it is destroyed after it and the process never outlives its
  // server.
  std::unique_ptr<SoundServer> server_;
  std::unique_ptr<AudioProcess> process_;
};

class BadInputTest : public BadInputBase, public ::testing::WithParamInterface<ServerKind> {
 protected:
  ServerKind serverKind() const override { return GetParam(); }
};

// All cases run one after another against the same g1, so the final check shows that none of them
// stopped it. Generations must match exactly, "g1 " with a trailing blank being refused, and a
// missing one is reported as stale, whereas a missing deviceId is reported as a missing key.
TEST_P(BadInputTest, RefusedOutputRequestsLeaveTheConfigurationRunning) {
  start();
  const json tooLong = json(std::vector<int>(24001, 0));
  json noGeneration = play({1});
  noGeneration.erase("generation");
  json noDevice = play({1});
  noDevice.erase("deviceId");
  json noSamples = play({1});
  noSamples.erase("samples");
  const auto volume = [](json value) {
    return json{{"op", "volume"}, {"generation", "g1"}, {"deviceId", kSpeaker}, {"volume", value}};
  };
  json noVolume = volume(1);
  noVolume.erase("volume");
  const std::vector<Case> cases = {
      {play({1}, "g0"), "Stale audio generation."},
      {play({1}, ""), "Stale audio generation."},
      {play({1}, "g1 "), "Stale audio generation."},
      {noGeneration, "Stale audio generation."},
      {play({1}, "g1", "native:out:nowhere"), "Output is not part of the active configuration."},
      {play({1}, "g1", kMic), "Output is not part of the active configuration."},
      {{{"op", "flush"}, {"generation", "g1"}, {"deviceId", kMic}},
       "Output is not part of the active configuration."},
      {{{"op", "volume"}, {"generation", "g1"}, {"deviceId", "native:out:mic"}, {"volume", 1}},
       "Output is not part of the active configuration."},
      {noDevice, "[json.exception.out_of_range.403] key 'deviceId' not found"},
      {play(json::array()), "Invalid playback frame size."},
      {play(tooLong), "Invalid playback frame size."},
      {play({0, 32768}), "Playback samples must be 16-bit integers."},
      {play({-32769}), "Playback samples must be 16-bit integers."},
      {play({0.5}), "Playback samples must be 16-bit integers."},
      {play({"1"}), "[json.exception.type_error.302] type must be number, but is string"},
      {play(nullptr), "[json.exception.type_error.302] type must be array, but is null"},
      {noSamples, "[json.exception.out_of_range.403] key 'samples' not found"},
      {volume("loud"), "[json.exception.type_error.302] type must be number, but is string"},
      {volume(nullptr), "[json.exception.type_error.302] type must be number, but is null"},
      {noVolume, "[json.exception.out_of_range.403] key 'volume' not found"},
  };
  for (const auto& c : cases) {
    // Cut short because one case holds 24001 samples. Keys are dumped in sorted order, so the
    // device and generation come before the samples and stay visible.
    SCOPED_TRACE(c.request.dump().substr(0, 120));
    const auto [id, reply] = send(c.request);
    EXPECT_EQ(reply, failure(c.error, id));
  }
  // The extremes of the sample range and of the volume are taken.
  for (const json& request : {play({-32768, 32767}), volume(-0.5), volume(2)}) {
    const auto [id, reply] = send(request);
    EXPECT_EQ(reply, json({{"id", id}, {"ok", true}}).dump()) << request.dump();
  }
  expectActive("g1");
}

// Uses g2 so that a refused start can be told apart from the g1 already running.
json startWith(json inputs, json outputs) {
  return {{"op", "start"}, {"inputs", inputs}, {"outputs", outputs}, {"generation", "g2"}};
}

json without(json request, const std::string& key) {
  request.erase(key);
  return request;
}

const std::string kSelect = "Select one to eight distinct microphones and up to eight outputs.";

// One more than the eight allowed. No such devices exist on the server, yet the expected reply is
// about the selection, so the count has to be checked before the names are looked up.
std::vector<std::string> nineMicrophones() {
  std::vector<std::string> nine(9);
  for (std::size_t i = 0; i < nine.size(); ++i) nine[i] = "native:in:m" + std::to_string(i);
  return nine;
}

class RefusedStartTest : public BadInputBase,
                         public ::testing::WithParamInterface<std::tuple<ServerKind, Case>> {
 protected:
  ServerKind serverKind() const override { return std::get<0>(GetParam()); }
  const Case& testCase() const { return std::get<1>(GetParam()); }
};

// Each refused start leaves the engine idle, whatever ran before it.
TEST_P(RefusedStartTest, LeavesTheEngineIdle) {
  // Without a running g1, the idle check at the end would pass even if a refused start left the
  // old configuration alone.
  start();
  const auto [id, reply] = send(testCase().request);
  EXPECT_EQ(reply, failure(testCase().error, id));
  expectIdle("g1");
}

INSTANTIATE_TEST_SUITE_P(
    Servers, RefusedStartTest,
    ::testing::Combine(
        ::testing::ValuesIn(allServerKinds()),
        ::testing::Values(
            Case{startWith({kSpeaker}, json::array()), "Selected device disconnected: " + kSpeaker},
            Case{startWith({kMic}, {kMic}), "Selected device disconnected: " + kMic},
            Case{startWith({"native:in:nowhere"}, json::array()),
                 "Selected device disconnected: native:in:nowhere"},
            Case{startWith({kMic}, {"native:out:mic"}),
                 "Selected device disconnected: native:out:mic"},
            Case{startWith(json::array(), {kSpeaker}), kSelect},
            Case{startWith({kMic, kMic}, json::array()), kSelect},
            Case{startWith({kMic}, {kSpeaker, kSpeaker}), kSelect},
            Case{startWith(nineMicrophones(), json::array()), kSelect},
            Case{without(startWith({kMic}, {kSpeaker}), "inputs"),
                 "[json.exception.out_of_range.403] key 'inputs' not found"},
            Case{startWith("native:in:mic", json::array()),
                 "[json.exception.type_error.302] type must be array, but is string"},
            // The devices open and run before the label is read; they are closed again.
            Case{without(startWith({kMic}, {kSpeaker}), "generation"),
                 "[json.exception.out_of_range.403] key 'generation' not found"},
            Case{[] {
                   // The key is present but holds a number, which gives a type error instead of
                   // the missing-key error above.
                   json request = startWith({kMic}, {kSpeaker});
                   request["generation"] = 5;
                   return request;
                 }(),
                 "[json.exception.type_error.302] type must be string, but is number"})),
    [](const auto& test) {
      // Test names allow no punctuation, so the index stands in for the error text. It runs on
      // across servers: with twelve cases, the first has case0 to case11 and a second would begin
      // at case12.
      return serverName(std::get<0>(test.param)) + "_case" + std::to_string(test.index);
    });

TEST_P(BadInputTest, AFailureWithoutIdStopsTheConfigurationAndNamesItsGeneration) {
  start();
  // Sent without an id, so the failure arrives as an event instead of a reply. It names g1, the
  // generation that was running, not the g0 in the request.
  process_->send(play({1}, "g0"));
  EXPECT_EQ(process_->nextEvent("error", 2s).text,
            R"({"error":"Stale audio generation.","generation":"g1","type":"error"})");
  expectIdle("g1");
  // A good start afterwards runs again.
  start("g3");
  expectActive("g3");
}

// The start is acknowledged like any other, but a play and a volume change carrying the very same
// generation are both refused as stale.
TEST_P(BadInputTest, AnEmptyGenerationRunsTheDevicesButStaysIdle) {
  start("");
  expectIdle("");
  const auto [id, reply] =
      send({{"op", "volume"}, {"generation", ""}, {"deviceId", kSpeaker}, {"volume", 0.5}});
  EXPECT_EQ(reply, failure("Stale audio generation.", id));
}

INSTANTIATE_TEST_SUITE_P(Servers, BadInputTest, ::testing::ValuesIn(allServerKinds()),
                         ServerKindName());

}  // namespace
}  // namespace orvel::test
