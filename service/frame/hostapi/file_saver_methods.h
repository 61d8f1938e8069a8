// The file-saver methods of IHostAPIVYK: the queue's sizes, a save run, its
// cancelling and whether one runs. They reach the file saver through its
// process-wide pointer (service/frame/core/file_saver.h).
#pragma once
#include <span>

#include "service/frame/hostapi/hostapi_host_methods.h"

std::span<const HostMethod> FileSaverMethods();
