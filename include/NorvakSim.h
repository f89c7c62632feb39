/*
 * NorvakSim.h - virtual instruments for any host of NorvakLib.
 *
 * The NorvakSim library (libNorvakSim.so, NorvakSim.dll) holds software models of the
 * instrument types NorvakLib drives. Installed, they take the place of the USB driver:
 * NorvakLib_Connect finds them, and every later call talks to them exactly as it would
 * talk to real instruments over USB. A host needs no code of its own for that, and no
 * C++: the two functions below are plain C, and NorvakSim uses the NorvakLib library
 * of the same process (it installs the models with NorvakLib_SetPlatform).
 *
 * Both functions use the calling convention NORVAKSIM_CALL (cdecl, as NorvakLib) and
 * return a NorvakErrorCode of NorvakLib.h (NORVAKLIB_OK on success).
 *
 * Ownership: NorvakSim owns the virtual instruments and the platform table it hands to
 * NorvakLib; the host owns nothing of them and passes nothing that NorvakSim keeps.
 * Installed instruments live until NorvakSim_Remove or the next NorvakSim_Install
 * replaces them. Instruments still installed when the process ends are left to the
 * process end (NorvakLib may use them until then).
 *
 * Threads: like NorvakLib_SetPlatform, neither function may be called while another
 * thread is inside NorvakLib. The instruments themselves run their own clock thread
 * (their recording memories record on the wall clock).
 */
#ifndef NORVAK_SIM_H
#define NORVAK_SIM_H

#include "NorvakLib.h"

#if defined(_WIN32)
#define NORVAKSIM_CALL __cdecl
#if defined(NORVAKSIM_BUILD)
#define NORVAKSIM_API __declspec(dllexport)
#else
#define NORVAKSIM_API __declspec(dllimport)
#endif
#else
#define NORVAKSIM_CALL
#if defined(__GNUC__) || defined(__clang__)
#define NORVAKSIM_API __attribute__((visibility("default")))
#else
#define NORVAKSIM_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/** Installs a fresh set of virtual instruments as NorvakLib's platform, in place of
 *  the built-in one (or of the set an earlier call installed, which is then removed).
 *
 *  `types` names the instruments, in the slot order NorvakLib_Connect will find them:
 *  their type codes in hexadecimal, separated by commas, without spaces or prefix,
 *  upper or lower case, at most six, e.g. "7140,93B0" or "A4D0". The types modelled
 *  are 7140, 93B0, A4D0, 5E0C, 71C0 and 72A0 to 72A6. A type may appear more than
 *  once. The empty text "" installs a bench without instruments (NorvakLib_Connect
 *  then finds none); NULL installs the default set "7140,93B0". The text is only
 *  read during the call.
 *
 *  Results: NORVAKLIB_OK; NORVAKLIB_E_PARAMETER for a text that is not such a list (an
 *  unknown type, an empty item, more than six types); otherwise the refusal of
 *  NorvakLib_SetPlatform (NORVAKLIB_E_ONLINE_ACTIVE while online mode or a firmware
 *  update runs). After a refusal the platform in place before the call, and the
 *  instruments of an earlier install, stay as they were. Instrument handles NorvakLib
 *  opened through the earlier platform are closed through it; connect again to reach
 *  the new instruments. */
NORVAKSIM_API NorvakErrorCode NORVAKSIM_CALL NorvakSim_Install(const char *types);

/** As NorvakSim_Install, but the instruments' inputs measure the models' test signals
 *  instead of lifelike sensors: every channel the same sine of the record number (and
 *  the models' own channel lists and settings), so that two runs of the same calls read
 *  the same values, whenever they run. For tests that compare one reader with another. */
NORVAKSIM_API NorvakErrorCode NORVAKSIM_CALL NorvakSim_InstallTestSignals(const char *types);

/** Removes the virtual instruments of NorvakSim_Install: NorvakLib gets its built-in
 *  platform back, then the instruments are destroyed. NORVAKLIB_OK, also when none
 *  were installed (then nothing is changed, not even a platform the host installed
 *  itself); NORVAKLIB_E_ONLINE_ACTIVE while online mode or a firmware update runs
 *  (the instruments stay installed). */
NORVAKSIM_API NorvakErrorCode NORVAKSIM_CALL NorvakSim_Remove(void);

/** Makes every wait on the installed instruments' clock pass `scale` times faster
 *  (1, the default of each install, is real time): the library's pauses, an
 *  instrument's reply delays, a firmware update's programming wait and restart. The
 *  clock still shows the full waits, so the library sees the timing it asked for. The
 *  recording memories keep recording on the wall clock.
 *  NORVAKLIB_E_PARAMETER for a `scale` of 0, NORVAKLIB_E_NO_INSTRUMENT when no virtual
 *  instruments are installed. */
NORVAKSIM_API NorvakErrorCode NORVAKSIM_CALL NorvakSim_SetClockScale(uint32_t scale);

/** `fast` not 0: the installed instruments hand over online values as fast as the host
 *  reads them, a full transfer per read whatever the interval (for throughput
 *  measurements); 0, the default of each install: at the commanded interval.
 *  NORVAKLIB_E_NO_INSTRUMENT when no virtual instruments are installed. */
NORVAKSIM_API NorvakErrorCode NORVAKSIM_CALL NorvakSim_SetFastOnline(int32_t fast);

/** Installs a replay of the capture file `path` as NorvakLib's platform, in place of the
 *  built-in one, of virtual instruments or of an earlier replay (which is removed). A
 *  capture file is what NorvakLib_SetCapture or the environment variable
 *  NORVAKLIB_CAPTURE recorded, on real instruments or virtual ones. Played back, the
 *  same host calls get the same results as in the recorded run, without instruments:
 *  each request the library sends is checked against the recorded one and answered
 *  with the recorded completion. The first request that differs stops the replay: it
 *  and all later ones fail as if the instruments were unplugged, and
 *  NorvakSim_GetReplayReport tells where. A file cut off mid-record (a host that ended
 *  abruptly) is played up to its last whole record.
 *
 *  NULL removes the installed replay: NorvakLib gets its built-in platform back.
 *  Results: NORVAKLIB_OK; NORVAKLIB_E_PARAMETER for a file that cannot be read or cannot
 *  be replayed (not a capture, no calls of the library, no connect at its start:
 *  NorvakSim_GetReplayReport then says which); otherwise the refusal of NorvakLib_SetPlatform (then the platform in
 *  place before the call stays). The path is only read during the call. */
NORVAKSIM_API NorvakErrorCode NORVAKSIM_CALL NorvakSim_InstallReplay(const char *path);

/** How the installed replay went so far. NORVAKLIB_OK while every request matched the
 *  recording; `report` then receives notes, if any (a capture that was cut off, the end
 *  of the recording reached while the library asked for more), else "". After a
 *  request that did not match: NORVAKLIB_E_USB_COMMUNICATION, and `report` receives its
 *  record number (as Wireshark numbers the capture's frames), what was expected, what
 *  came and the first differing byte. NORVAKLIB_E_NO_INSTRUMENT when no replay is
 *  installed; `report` then says why the last file given was refused, if it was. `report` (`size` bytes, owned by the caller) always ends with a zero byte;
 *  a longer text is cut. */
NORVAKSIM_API NorvakErrorCode NORVAKSIM_CALL NorvakSim_GetReplayReport(char *report, uint32_t size);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* NORVAK_SIM_H */
