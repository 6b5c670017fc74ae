// The device catalogue over virtual devices: the list's order and members, identifiers
// built from the id record, and the failures of context creation and enumeration.
#include <gtest/gtest.h>

#include <string>

#include "engine_rig.h"

namespace orvel::testing {
namespace {

using nlohmann::json;

TEST(EngineDevices, MicrophonesComeFirstThenOutputsEachInTheLibrarysOrder) {
  VirtualBackend backend;
  backend.add("Speakers", "spk", Direction::playback);
  backend.add("Headset", "usb-42", Direction::capture);
  backend.add("Headset", "usb-42", Direction::playback);
  backend.add("Built-in Mic", "builtin", Direction::capture);
  backend.add("Headset", "usb-43", Direction::capture);
  Engine engine(backend.audioBackend(), [](const json&) {});
  const json expected = json::parse(R"([
    {"deviceId":"native:in:usb-42","groupId":"","kind":"audioinput","label":"Headset"},
    {"deviceId":"native:in:builtin","groupId":"","kind":"audioinput","label":"Built-in Mic"},
    {"deviceId":"native:in:usb-43","groupId":"","kind":"audioinput","label":"Headset"},
    {"deviceId":"native:out:spk","groupId":"","kind":"audiooutput","label":"Speakers"},
    {"deviceId":"native:out:usb-42","groupId":"","kind":"audiooutput","label":"Headset"}])");
  EXPECT_EQ(engine.devices(), expected);
  // Members serialise in ascending key order.
  EXPECT_EQ(
      engine.devices()[0].dump(),
      R"({"deviceId":"native:in:usb-42","groupId":"","kind":"audioinput","label":"Headset"})");
}

TEST(EngineDevices, NoDevicesGiveAnEmptyArray) {
  VirtualBackend backend;
  Engine engine(backend.audioBackend(), [](const json&) {});
  const json list = engine.devices();
  EXPECT_TRUE(list.is_array());
  EXPECT_TRUE(list.empty());
}

TEST(EngineDevices, IdentifierOfAFullIdRecordKeepsAllItsBytes) {
  VirtualBackend backend;
  const std::string uid(255, 'u');
  backend.add("Long", uid, Direction::capture);
  backend.add("Long", uid, Direction::playback);
  Engine engine(backend.audioBackend(), [](const json&) {});
  const json list = engine.devices();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["deviceId"].get<std::string>().size(), 265u);
  EXPECT_EQ(list[1]["deviceId"].get<std::string>().size(), 266u);
  EXPECT_EQ(list[0]["deviceId"], "native:in:" + uid);
}

TEST(EngineDevices, UnpluggedDeviceDisappearsAndReturnsWithTheSameIdentifier) {
  VirtualBackend backend;
  VirtualDevice& headset = backend.add("Headset", "usb-42", Direction::capture);
  Engine engine(backend.audioBackend(), [](const json&) {});
  const json before = engine.devices();
  headset.setPresent(false);
  EXPECT_TRUE(engine.devices().empty());
  headset.setPresent(true);
  EXPECT_EQ(engine.devices(), before);
}

TEST(EngineDevices, ContextThatCannotBeCreatedRaisesTheBackendMessage) {
  VirtualBackend backend;
  backend.failContextInit(MA_NO_BACKEND);
  EXPECT_EQ(failure([&] { Engine engine(backend.audioBackend(), [](const json&) {}); }),
            "Native audio backend could not start.");
}

// A sound server that went away leaves the context unable to enumerate: the engine gives it up
// and builds a new one, and while none can be built, every request fails with its own message.
TEST(EngineDevices, AFailedEnumerationGivesUpTheContextForAFreshOne) {
  EngineRig rig(1, 1);
  rig.backend.failEnumeration(MA_ERROR);
  rig.backend.failContextInit(MA_ERROR);
  EXPECT_EQ(failure([&] { rig.engine->devices(); }), "Could not enumerate audio devices.");
  // The old context is gone for good: enumeration works again, but no context can be had.
  rig.backend.failEnumeration(MA_SUCCESS);
  EXPECT_EQ(failure([&] { rig.engine->devices(); }), "Could not enumerate audio devices.");
  EXPECT_EQ(failure([&] { rig.engine->start(startRequest(rig.micKeys(1), {}, "g")); }),
            "Could not enumerate endpoints.");
  rig.backend.failContextInit(MA_SUCCESS);
  EXPECT_EQ(rig.engine->devices().size(), 2u);
  rig.startWith(1, 1);
  EXPECT_EQ(rig.engine->generation, "g1");
}

// A server that did not answer in time would keep a new connection waiting as long: the
// request fails after one wait, and the next one connects afresh.
TEST(EngineDevices, ATimedOutEnumerationLeavesTheFreshContextToTheNextRequest) {
  EngineRig rig(1, 1);
  const int made = rig.backend.contexts();
  rig.backend.failEnumeration(MA_TIMEOUT);
  EXPECT_EQ(failure([&] { rig.engine->devices(); }), "Could not enumerate audio devices.");
  EXPECT_EQ(rig.backend.contexts(), made);
  rig.backend.failEnumeration(MA_SUCCESS);
  EXPECT_EQ(rig.engine->devices().size(), 2u);
  EXPECT_EQ(rig.backend.contexts(), made + 1);
}

TEST(EngineDevices, FailedEnumerationRaisesAndLeavesTheActiveConfigurationRunning) {
  EngineRig rig(1, 1);
  rig.startWith(1, 1);
  rig.backend.failEnumeration(MA_ERROR);
  EXPECT_EQ(failure([&] { rig.engine->devices(); }), "Could not enumerate audio devices.");
  EXPECT_EQ(rig.engine->generation, "g1");
  EXPECT_EQ(rig.engine->inputs.size(), 1u);
  EXPECT_EQ(rig.engine->outputs.size(), 1u);
  EXPECT_EQ(rig.backend.openDevices(), 2);
  rig.backend.failEnumeration(MA_SUCCESS);
  EXPECT_EQ(rig.engine->devices().size(), 2u);
}

}  // namespace
}  // namespace orvel::testing
