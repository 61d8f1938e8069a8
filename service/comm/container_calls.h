// The container reader, its check and the built-in master key, in the form
// the service's update-file helper takes them (SetSignedContainerCalls).
#pragma once
#include "service/frame/messages/file_helpers.h"

SignedContainerCalls ServiceSignedContainerCalls();
