// SPDX-License-Identifier: Apache-2.0
// The system's places: where the servers that the system starts (as root,
// or from the systemd unit, which names the same places) keep their pipes
// and their port registry. The platform layer takes them when the caller is
// root and neither KXRUNDIR nor KXPROFILE names another place; a client of
// the system's servers that runs as another user (the CUPS backend) takes
// them as its defaults. Defined here once, so that no reader types them
// again; a text may name them by joining the literals.
#ifndef OS2_OS2PLACES_H
#define OS2_OS2PLACES_H

#define OS2_SYSTEM_RUN_DIR "/run/netjob"
#define OS2_SYSTEM_PROFILE "/var/lib/netjob/OS2SYS.INI"

#endif
