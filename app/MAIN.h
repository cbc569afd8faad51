/*
 * MAIN - the top of the program: the jobs "Initialize application" and "Exit application", the
 * version lines and the target-voltage monitor.
 *
 * "Initialize application" loads the settings, runs the command line's passes, logs the version
 * lines, reads the device lists and decides the start-up project; "Exit application" stops the
 * voltage monitor, closes the project and switches the log file off. Both reach the subsystems
 * through the start-up stages of core/APP.h.
 */
#pragma once

#include "core/APP.h"

// Every hook and job of the program below its windows: the start-up and shut-down jobs, the
// settings, the command line, the data and project jobs, the device database, the target
// connection and the Stamper files. Once, before the main window starts; the program and the
// tests that run its windows call this one routine.
void MAIN_InstallHooks(void);

// Puts the start-up and shut-down jobs into the job table.
void MAIN_InstallStartupJobs(void);

// The target connection: its jobs, what the command line overrides, the voltage monitor and the
// command-line operations -connect and -disconnect.
void MAIN_InstallTargetHooks(void);

// The Stamper files: their jobs, what they ask of the connection, and the command-line
// operations -savecfg, -savedat and -download.
void MAIN_InstallStamperHooks(void);

// The program's and the probe library's version lines, in the log.
void MAIN_LogVersionLines(void);
// Version line i (0: the program, 1: the probe library) into sDest; false past the last.
bool MAIN_GetVersionLine(int i, char* sDest, int DestSize);

/*********************************************************************
 * Target-voltage monitor
 */
void MAIN_VMON_Start(void); // once; not again while it runs
void MAIN_VMON_Stop(void);  // signals its stop event, waits at most 100 ms for the acknowledgement
bool MAIN_VMON_IsRunning(void);
void MAIN_VMON_SetLimits(bool CheckEnabled, int MinMv, int MaxMv); // disabled: 1000..5500 mV
void MAIN_VMON_GetLimits(int* pMinMv, int* pMaxMv);
// The connection the monitor watches (installed by the connect code); pfDisconnect is given the
// voltage that left the window.
void MAIN_VMON_SetTarget(bool (*pfIsConnected)(void), void (*pfDisconnect)(int Mv));
