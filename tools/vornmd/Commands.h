// Every subcommand of vornmd, one factory each, defined in <Name>Command.cpp. main.cpp lists them
// in the order of vornmd --help.
#ifndef VORNMD_COMMANDS_H
#define VORNMD_COMMANDS_H

#include <memory>

#include "Command.h"

namespace vornmd
{

std::unique_ptr<CCommand> MakeSendCommand();
std::unique_ptr<CCommand> MakeDumpCommand();
std::unique_ptr<CCommand> MakeRecordCommand();
std::unique_ptr<CCommand> MakeTopCommand();
std::unique_ptr<CCommand> MakeReplayCommand();
std::unique_ptr<CCommand> MakeCheckCommand();
std::unique_ptr<CCommand> MakeBenchCommand();
std::unique_ptr<CCommand> MakeStatCommand();

}  // namespace vornmd

#endif
