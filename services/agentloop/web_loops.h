// The browser-driving loops of a loop run: the web test of the app the run built and web
// automation on the open web, both through the browser tools of the swarm tool hub.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessivane::services {

// The two system prompts of the web roles.
const std::string& webTestPrompt();
const std::string& webAutomationPrompt();

// Writes the extraction of a web-automation answer to "extraction.json" in the working folder.
void persistWebExtraction(std::string_view workdir, std::string_view answer);

// Stops the app launched for a run and closes its browser session ("default" for an empty id).
void stopLoopRunWebResources(const std::string& run_id);

// Where the web loops report to the swarm view: front-end events and the run's swarm log.
// Replaceable; by default events go to every window and log lines to the program log.
extern std::function<void(const std::string& event, const std::map<std::string, std::string>&)>
    loopSwarmEvent;
extern std::function<void(const std::string& run, const std::string& level,
                          const std::string& message, const std::string& task)>
    loopSwarmLog;

}  // namespace tessivane::services
