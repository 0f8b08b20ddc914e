// The ALSA calls the wave output makes, one virtual call each, so that tests
// can make any of them fail. AlsaApi itself calls the library.
#pragma once

#include <alsa/asoundlib.h>

#include <cerrno>

namespace quarn::platform {

class AlsaApi {
public:
    virtual ~AlsaApi() = default;
    virtual int open(snd_pcm_t** pcm, const char* name) {
        return snd_pcm_open(pcm, name, SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
    }
    virtual int setParams(snd_pcm_t* pcm, snd_pcm_format_t format, unsigned channels, unsigned rate,
                          unsigned latencyUs) {
        return snd_pcm_set_params(pcm, format, SND_PCM_ACCESS_RW_INTERLEAVED, channels, rate, 1,
                                  latencyUs);
    }
    // Keeps the stream running when it runs dry, playing silence, so that its
    // delay goes on counting down to the last sample heard: at the end of a
    // file the buffer empties into the sound server long before that.
    virtual int keepRunningWhenDry(snd_pcm_t* pcm) {
        snd_pcm_sw_params_t* params = nullptr;
        if (snd_pcm_sw_params_malloc(&params) < 0) {
            return -ENOMEM;
        }
        snd_pcm_uframes_t boundary = 0;
        int error = snd_pcm_sw_params_current(pcm, params);
        if (error >= 0) {
            error = snd_pcm_sw_params_get_boundary(params, &boundary);
        }
        if (error >= 0) {
            error = snd_pcm_sw_params_set_stop_threshold(pcm, params, boundary);
        }
        if (error >= 0) {
            error = snd_pcm_sw_params_set_silence_threshold(pcm, params, 0);
        }
        if (error >= 0) {
            error = snd_pcm_sw_params_set_silence_size(pcm, params, boundary);
        }
        if (error >= 0) {
            error = snd_pcm_sw_params(pcm, params);
        }
        snd_pcm_sw_params_free(params);
        return error;
    }
    virtual snd_pcm_sframes_t writei(snd_pcm_t* pcm, const void* data, snd_pcm_uframes_t frames) {
        return snd_pcm_writei(pcm, data, frames);
    }
    virtual int wait(snd_pcm_t* pcm, int timeoutMs) { return snd_pcm_wait(pcm, timeoutMs); }
    virtual int recover(snd_pcm_t* pcm, int error) { return snd_pcm_recover(pcm, error, 1); }
    virtual int start(snd_pcm_t* pcm) { return snd_pcm_start(pcm); }
    virtual int drop(snd_pcm_t* pcm) { return snd_pcm_drop(pcm); }
    virtual int prepare(snd_pcm_t* pcm) { return snd_pcm_prepare(pcm); }
    virtual int delay(snd_pcm_t* pcm, snd_pcm_sframes_t* frames) {
        return snd_pcm_delay(pcm, frames);
    }
    virtual snd_pcm_state_t state(snd_pcm_t* pcm) { return snd_pcm_state(pcm); }
    virtual int close(snd_pcm_t* pcm) { return snd_pcm_close(pcm); }
};

}  // namespace quarn::platform
