// The system scanners: what the inspected system runs and starts, and the
// settings and places malware bends. Each is a SystemScanner (a
// TScannerBase) that the scan controller puts before the file scanner in
// quick, full and flash scans; each has a file of its own in scan/system/.
//
//   THacksScanner     five groups of registry settings, reported as values
//                     to repair (caption 127)
//   TMemoryScanner    every running process's image (122)
//   TAutorunScanner   Run, RunOnce, policy Run and AppCertDlls values in
//                     both registry views; on the Linux host its own
//                     autostart places (123)
//   TLSPScanner       the Winsock catalog's provider DLLs (125)
//   TBHOScanner       browser helper objects in both views (128)
//   TActiveXScanner   the in-process servers of HKEY_CLASSES_ROOT\CLSID (124)
//   TServiceScanner   the services' image files (126)
//   TPlaceScanner     the database's place rules: files, folders, keys and
//                     values known by where they are (127)
#pragma once

#include "scan/system/activex_scanner.h"
#include "scan/system/autorun_scanner.h"
#include "scan/system/bho_scanner.h"
#include "scan/system/class_server.h"
#include "scan/system/hacks_scanner.h"
#include "scan/system/lsp_scanner.h"
#include "scan/system/place_scanner.h"
#include "scan/system/process_scanner.h"
#include "scan/system/service_scanner.h"
#include "scan/system/system_scanner.h"
