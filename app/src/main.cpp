// The program: the menu-bar noise remover on the desktop's shell, its engine on the PipeWire
// daemon natively (or on a PulseAudio server) with the real denoiser.

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "vornix/base/fatal.hpp"
#include "vornix/engine/denoiser.hpp"
#include "vornix/host/backend.hpp"
#include "vornix/startup/startup.hpp"

int main() {
  // The card is a small, mostly still page: painted in software it costs a fraction of the memory
  // and processor time of a GPU-composited web view (which on a machine without a GPU is
  // composited in software anyway). A user's own setting is left as it is.
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
  const int code = vornix_base::run_main([] {
    return vornix::startup::run(
        vornix_shell::Builder(),
        []() -> std::expected<vornix_engine::engine::EngineEnvironment, std::string> {
          auto opened = vornix_host::open_audio_system();
          if (!opened) return std::unexpected("the audio system cannot run: " + opened.error());
          // One line: which backend and, where the other one answered too, why.
          const std::string why = opened->reason.empty() ? "" : " (" + opened->reason + ")";
          std::fprintf(stderr, "vornix: audio through %s%s\n",
                       std::string(vornix_host::backend_name(opened->backend)).c_str(),
                       why.c_str());
          return vornix_engine::engine::EngineEnvironment{
              {std::shared_ptr<vornix_host::AudioSystem>(std::move(opened->system)),
               vornix_engine::denoiser::make_denoiser}};
        });
  });
  // The "engine" and "meter" threads are never joined: the process ends here, with the loop's
  // exit code, whatever they are doing.
  std::fflush(nullptr);
  std::_Exit(code);
}
