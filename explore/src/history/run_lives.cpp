/*
 * Keeps up to lives_kept measured run times per command and draws one by number, with assumed_life
 * standing in until something is measured.
 */
#include "explore/run_lives.hpp"

#include "explore/plan.hpp"

namespace explore {

namespace {

std::size_t index_of(Command command) {
  return static_cast<std::size_t>(command);
}

}  // namespace

void RunLives::add(Command command, std::chrono::microseconds life) {
  std::vector<std::chrono::microseconds>& lives = lives_.at(index_of(command));
  std::size_t& next = next_.at(index_of(command));
  if (lives.size() < lives_kept) {
    lives.push_back(life);
    return;
  }
  // Full: overwrite in turn, wrapping to 0, so the vector never grows past lives_kept.
  lives[next] = life;
  next = (next + 1) % lives_kept;
}

std::chrono::microseconds RunLives::pick(Command command, std::uint64_t pick) const {
  const std::vector<std::chrono::microseconds>& lives = lives_.at(index_of(command));
  if (lives.empty()) return assumed_life;
  // Any pick is in range: with 3 lives, 7 gives index 1.
  return lives[pick % lives.size()];
}

std::size_t RunLives::measured(Command command) const {
  return lives_.at(index_of(command)).size();
}

}  // namespace explore
