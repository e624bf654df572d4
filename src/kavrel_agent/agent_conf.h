// Loading of the agent's settings from its configuration file and hand-over
// of the Alias and UserParameter entries to the item framework.
#pragma once

// requirement: CFG_MUST_EXIST in the daemon mode (also switches the start-up
// checks on), CFG_MAY_BE_MISSING in the print and test modes.
void kvr_load_config(int requirement);
void kvr_free_config();
void load_aliases(char **lines);
void load_user_parameters(char **lines);
