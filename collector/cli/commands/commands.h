#pragma once
// The commands of collector-cli, one a file: each takes the shared context
// (its store already opened) and returns the exit code.

#include "context.h"

namespace collector::cli {

int collectCommand(Context& c);
int listCommand(Context& c);
int statusCommand(Context& c);
int deleteCommand(Context& c);
int resumeCommand(Context& c);
int recollectCommand(Context& c);
int refreshCommand(Context& c);
int enqueueCommand(Context& c);
int workCommand(Context& c);
int importCommand(Context& c);
int leadsCommand(Context& c);
int leadCommand(Context& c);
int teamRuleCommand(Context& c);
int importCustomersCommand(Context& c);

}  // namespace collector::cli
