/*
 * Merges configuration files when a module is installed. upgrade_config splits
 * options_.configs_list, given as "<old>:<new>:<update>", into three paths and loads each file;
 * only the new file must load. It then saves over the new path a file built by get_merged_config.
 * The merged file repeats every line of the new file as comments, then lists the new file's
 * variables. Each value comes from the update file first, else from the old file passed through
 * resolve_config_option_merge_conflict, else is left empty with a warning when
 * get_config_option_presence_type gives 0.
 */
#include <vector>

#include "framework/ks_module_universal.h"
#include "support/log/ks_log.h"
#include "support/utils/quoting.h"

namespace {

// Every ":" separates and empty pieces count; an empty text has no pieces.
std::vector<std::string> split_at_colons(std::string const& text) {
  std::vector<std::string> pieces;
  // Without this, "" would give one empty piece; an empty list then fails the three-piece check.
  if (text.empty()) return pieces;
  std::string::size_type start = 0;
  for (;;) {
    auto colon = text.find(':', start);
    // "a::c" gives "a", "" and "c". ":b:" gives "", "b" and "". "a:b" gives two pieces and is
    // refused by the caller.
    pieces.push_back(text.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return pieces;
}

// Loads one of the three files; when it cannot, logs why at `level`, then
// what follows for the upgrade. Only a file that could not be opened "doesn't
// exists": one that is there but refused (a FIFO, a folder, over the cap) or
// unreadable is said to be unusable, not missing.
bool load_or_report(ks_config::ConfigFile& config, char const* role, std::string const& path, KsLogLvl::Level level,
                    char const* consequence) {
  // Kept for WrongConfigException. Only the unreadable case changes the wording, and any other
  // exception leaves this function.
  char const* state = " doesn't exists";
  try {
    config.load(path);
    return true;
  } catch (ks_config::UnreadableConfigException const& e) {
    KsLogStream(level) << kestrova::as_one_line(e.what()) << std::endl;
    state = " can't be used";
  } catch (ks_config::WrongConfigException const& e) {
    KsLogStream(level) << kestrova::as_one_line(e.what()) << std::endl;
  }
  KsLogStream(level) << role << " configuration file " << kestrova::as_one_line(path) << state << consequence
                     << std::endl;
  return false;
}

}  // namespace

bool KsModuleUniversal::upgrade_config() {
  KsLogStream(KsLogLvl::Info) << "UpgradeConfig options.configs_list: " << kestrova::as_one_line(options_.configs_list)
                              << std::endl;
  std::vector<std::string> const paths = split_at_colons(options_.configs_list);
  if (paths.size() != 3) {
    KsLogStream(KsLogLvl::Error) << "Incorrect configuration file format" << std::endl;
    return false;
  }
  std::string const& old_path = paths[0];
  std::string const& new_path = paths[1];
  std::string const& update_path = paths[2];

  ks_config::ConfigFile old_config, new_config, update_config;
  // Loaded in the order old, new, update. A missing old or update file only warns and leaves that
  // ConfigFile empty, so the merge falls through to the next source.
  load_or_report(old_config, "Old", old_path, KsLogLvl::Warning, ". Will use only new configuration file.");
  if (!load_or_report(new_config, "New", new_path, KsLogLvl::Error, ". Merge configuration files impossible."))
    return false;
  load_or_report(update_config, "Update", update_path, KsLogLvl::Warning, "");

  ks_config::ConfigFile const merged = get_merged_config(old_config, new_config, update_config);
  // The merged result replaces the new configuration file in place.
  if (!merged.save(new_path)) {
    KsLogStream(KsLogLvl::Error) << "Can't save " << kestrova::as_quoted_single(new_path) << std::endl;
    return false;
  }
  KsLogStream(KsLogLvl::Info) << "The module is installed" << std::endl;
  return true;
}

ks_config::ConfigFile KsModuleUniversal::get_merged_config(ks_config::ConfigFile const& old_config,
                                                           ks_config::ConfigFile const& new_config,
                                                           ks_config::ConfigFile const& update_config) {
  ks_config::ConfigFile merged;
  merged.addComment(" Description variables");
  // The whole new file, variables included, is copied as comments, so the merged file keeps every
  // description line of the new one.
  for (auto const& line : new_config) {
    if (auto const* comment = dynamic_cast<ks_config::Comment const*>(line.get()))
      merged.addComment(comment->getPure());
    else
      merged.addComment(line->get());
  }
  merged.addComment("");
  merged.addComment(" Variables value");
  // Values follow the order of the new file. A variable that is neither in the update file nor in
  // the old one, and whose presence type is not 0, is left out entirely.
  for (auto const& line : new_config) {
    auto const* variable = dynamic_cast<ks_config::Variable const*>(line.get());
    if (!variable) continue;
    std::string const name = variable->getName();
    int const presence = get_config_option_presence_type(name);
    if (update_config.variableExists(name)) {
      merged.addVariable(name, update_config[name]);
    } else if (old_config.variableExists(name)) {
      merged.addVariable(name, resolve_config_option_merge_conflict(name, old_config[name]));
    } else if (presence == 0) {
      KsLogStream(KsLogLvl::Warning) << "Variable " << kestrova::as_quoted_single(name)
                                     << " is mandatory and has no value. Module cannot be used" << std::endl;
      merged.addVariable(name, "");
    }
  }
  return merged;
}
