/*
 * Declares to the framework which backup types, deduplication and archiving this module supports,
 * that it backs up one source at a time, and where its restriction list lies.
 */
#include "rustack/ks_module_rustack.h"

#include <utility>

KsModuleOptions rustack_module_options() {
  KsModuleOptions options;
  options.supports_incremental = true;
  options.supports_differential = true;
  options.supports_dedup = true;
  options.supports_archiving = true;
  options.supports_autonomous = false;
  options.one_source_at_a_time = true;
  options.restriction_list_file = "/opt/kestrova/etc/kestrova_restriction.list.rustack";
  return options;
}

KsModuleRuStack::KsModuleRuStack(KsModuleOptions options) : KsModuleUniversal(std::move(options)) {}
