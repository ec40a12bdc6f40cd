// Host playbooks: curated convention documents for a task class or framework, picked from the goal
// text and the workspace's files for the planning prompt, the scaffold files a new project of that
// kind must contain, and an estimate of how hard a goal is.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessivane::agentloop::skills {

struct EmbeddedFile {
  std::string_view path;  // "docs/<id>.md"
  std::string_view data;
};
std::span<const EmbeddedFile> playbookFiles();

struct Skill {
  std::string id;
  std::string title;
  std::string body;
  std::vector<std::string> new_project_files;
};

struct Markers {
  bool go = false;
  bool node = false;
  bool next = false;
  bool angular = false;
  bool python = false;
  bool any_source = false;
  bool seeded_suite = false;
};

using DifficultyLevel = int;  // 1 ordinary, 2 hard

struct Difficulty {
  DifficultyLevel level = 1;
  int score = 0;
  std::vector<std::string> reasons;
};

Markers MarkersFromFiles(const std::vector<std::string>& paths);
// At most `limit` playbooks (a limit below 1 means 2), with their bodies.
std::vector<Skill> ForGoal(std::string_view goal, const Markers& markers, int limit);
std::string Render(const std::vector<Skill>& playbooks);
std::vector<std::string> NewProjectFiles(const std::vector<Skill>& playbooks);
Difficulty EstimateDifficulty(std::string_view goal, const Markers& markers);

}  // namespace tessivane::agentloop::skills
