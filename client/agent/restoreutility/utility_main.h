// The recovery utility's start-up, shared by vykrcvr and its test driver.
#pragma once
#include <functional>

namespace rcvr {

class MainDialog;

// Language, title, the single instance, then the window and its loop; the
// program's exit code. `shown` is called once the window is shown.
int UtilityMain(int argc, char** argv, const std::function<void(MainDialog&)>& shown = nullptr);

}  // namespace rcvr
