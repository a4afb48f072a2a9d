// The audio tests' shared pieces: loop-back commands to the modem, playback commands into the
// audio test pipe, and the workers of the headset, receiver and voice wake-up tests.
#pragma once

namespace linecheck {

inline constexpr const char* kAudioPipePath = "/dev/pipe/mmi.audio.ctrl";
inline constexpr const char* kAudioPipeFallbackPath = "/data/local/media/mmi.audio.ctrl";
inline constexpr const char* kHeadsetStateNode = "/sys/class/switch/h2w/state";
inline constexpr const char* kSoundTriggerDevice = "/dev/rt5512";
inline constexpr const char* kSoundTriggerFirmware = "/system/etc/linecheck/SMicTD1.dat";
inline constexpr const char* kSoundTriggerControl = "micbias2 power";

// Output and input devices of the loop-back device change.
inline constexpr int kOutSpeaker = 2;
inline constexpr int kOutHeadset = 4;
inline constexpr int kInMainMic = 1;
inline constexpr int kInAuxMic = 2;
inline constexpr int kInHeadsetMic = 4;

// "AT+TKVLOOP=enable,mode,volume,type,format,delay" (volume capped at 9) on the first AT
// channel; the reply is not checked. Returns 0.
int at_cmd_audio_loop(int enable, int mode, int volume, int type, int format, int delay);
// "AT+TKVLOOP=4,,,,,,out,in". Returns 0.
int at_cmd_change_outindevice(int out_device, int in_device);
// Writes the command into the audio test pipe (the first path, else the fallback), opened
// non-blocking for this command. A reader that stalls is waited for in 10 ms pauses, at most
// 1 s. Returns the bytes written, or -1 for a null command or no pipe.
int SendAudioTestCmd(const char* cmd, int bytes);

// Headset workers (test_headset_start starts one): the state node with the headset key
// device, or the jack and key devices of the configuration.
void* check_headset_by_node(void*);
void* check_headset_by_event(void*);
// Plays the test file in the receiver (argument: the int mode, 1) until released.
void* receiver_thread(void* mode);

// Voice wake-up: the control on, "1" to the DSP, the recognition thread started.
void soundtrigger_test_start_recognition();
// Reads the DSP's reports: 1 queues the pass key, another byte ends the thread (as do a stop,
// the end of the connection and a failed read).
void* callback_thread_loop(void*);
// Queues the fail key after 30 s unless the time-out flag is cleared first.
void* tik_tok(void*);

}  // namespace linecheck
