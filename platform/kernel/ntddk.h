// Everything a driver of the suite includes: the kernel runtime's routines
// under their Windows names, and the storage control codes and records.
#pragma once
#include "platform/kernel/ex.h"
#include "platform/kernel/inbv.h"
#include "platform/kernel/io.h"
#include "platform/kernel/ke.h"
#include "platform/kernel/ktypes.h"
#include "platform/kernel/ldr.h"
#include "platform/kernel/ntdddisk.h"
#include "platform/kernel/rtl.h"
#include "platform/kernel/usermode.h"
#include "platform/kernel/wmi.h"
#include "platform/kernel/zw.h"
