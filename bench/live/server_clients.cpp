/*
 * Runs pairs of recorder and player processes, one pair per sink, to load a sound server with
 * known tones. Both start functions compute each device's tone, write it to a file in the given
 * directory, then launch the recorder and the player on that device's sink. One uses the
 * PulseAudio tools; the other uses PipeWire's own and first converts the tone to WAV. The sinks
 * must already exist under their names, and the returned vector owns the processes.
 */
#include "server_clients.h"

#include <cmath>
#include <fstream>
#include <stdexcept>

#include "tones.h"

namespace orvel::bench {

// The phase comes from the absolute index offset + i, so blocks fetched one after another join
// without a jump. A count of 0 gives an empty vector.
std::vector<std::int16_t> toneFor(std::size_t device, std::size_t offset, std::size_t count) {
  std::vector<std::int16_t> samples(count);
  // Device 0 gets 300 Hz, device 1 450 Hz and device 7 1350 Hz.
  const double hz = 300.0 + 150.0 * static_cast<double>(device);
  for (std::size_t i = 0; i < count; ++i) {
    samples[i] = static_cast<std::int16_t>(
        std::lround(0.4 * 32767.0 * std::sin(2.0 * M_PI * hz * double(offset + i) / test::kRate)));
  }
  return samples;
}

std::vector<std::unique_ptr<test::ChildProcess>> startServerClients(const test::SoundServer& server,
                                                                    const std::string& directory,
                                                                    std::size_t devices,
                                                                    double seconds) {
  std::vector<std::unique_ptr<test::ChildProcess>> clients;
  // Five seconds more than asked: for 60 seconds, 65 * 24000 = 1560000 samples, or 3120000 bytes
  // per file.
  const auto samples = static_cast<std::size_t>((seconds + 5) * test::kRate);
  const std::vector<std::string> format = {"--raw", "--format=s16le", "--channels=1",
                                           "--rate=24000", "--latency-msec=20"};
  for (std::size_t d = 0; d < devices; ++d) {
    const std::string file = directory + "/tone" + std::to_string(d) + ".raw";
    const auto tone = toneFor(d, 0, samples);
    // The temporary stream closes at the end of this statement, so the data is flushed before
    // pacat opens the file as its input.
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(tone.data()),
               static_cast<std::streamsize>(tone.size() * sizeof(std::int16_t)));
    const std::string sink = "out" + std::to_string(d);
    test::ChildOptions play;
    play.argv = {"pacat", "--playback", "--device=" + sink};
    play.argv.insert(play.argv.end(), format.begin(), format.end());
    play.environment = server.environment();
    play.stdinPath = file;
    play.stdoutPath = play.stderrPath = "/dev/null";
    test::ChildOptions record;
    record.argv = {"parec", "--device=" + sink + ".monitor"};
    record.argv.insert(record.argv.end(), format.begin(), format.end());
    record.environment = server.environment();
    record.stdinPath = record.stdoutPath = record.stderrPath = "/dev/null";
    // Index 2d holds the recorder of device d, and 2d + 1 its player.
    clients.push_back(std::make_unique<test::ChildProcess>(record));
    clients.push_back(std::make_unique<test::ChildProcess>(play));
  }
  return clients;
}

std::vector<std::unique_ptr<test::ChildProcess>> startPipeWireClients(
    const test::SoundServer& server, const std::string& directory, std::size_t devices,
    double seconds) {
  std::vector<std::unique_ptr<test::ChildProcess>> clients;
  const auto samples = static_cast<std::size_t>((seconds + 5) * test::kRate);
  const std::vector<std::string> format = {"--format=s16", "--channels=1", "--rate=24000",
                                           "--latency=20ms"};
  for (std::size_t d = 0; d < devices; ++d) {
    const std::string raw = directory + "/pwtone" + std::to_string(d) + ".raw";
    const std::string wav = directory + "/pwtone" + std::to_string(d) + ".wav";
    const auto tone = toneFor(d, 0, samples);
    std::ofstream(raw, std::ios::binary)
        .write(reinterpret_cast<const char*>(tone.data()),
               static_cast<std::streamsize>(tone.size() * sizeof(std::int16_t)));
    // The raw file has no header, so the options before its name tell sox the rate, encoding and
    // channels. The loop waits here for up to 20 s while the pairs of earlier devices already run.
    const auto converted = test::runCommand(
        {"sox", "-t", "raw", "-r", "24000", "-e", "signed", "-b", "16", "-c", "1", raw, wav}, {},
        std::chrono::milliseconds(20000));
    if (converted.exitStatus != 0) throw std::runtime_error("sox: " + converted.err);
    const std::string sink = "out" + std::to_string(d);
    test::ChildOptions play;
    play.argv = {"pw-play", "--target=" + sink};
    play.argv.insert(play.argv.end(), format.begin(), format.end());
    play.argv.push_back(wav);
    play.environment = server.environment();
    play.stdinPath = play.stdoutPath = play.stderrPath = "/dev/null";
    test::ChildOptions record;
    // The property makes the stream capture what the sink plays, the counterpart of parec's
    // .monitor device.
    record.argv = {"pw-record", "--target=" + sink, "-P", "{ stream.capture.sink = true }"};
    record.argv.insert(record.argv.end(), format.begin(), format.end());
    record.argv.push_back(directory + "/pwrecord" + std::to_string(d) + ".wav");
    record.environment = server.environment();
    record.stdinPath = record.stdoutPath = record.stderrPath = "/dev/null";
    clients.push_back(std::make_unique<test::ChildProcess>(record));
    clients.push_back(std::make_unique<test::ChildProcess>(play));
  }
  return clients;
}

}  // namespace orvel::bench
