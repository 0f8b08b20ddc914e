// SPDX-License-Identifier: GPL-3.0-or-later
// The ALSA calls the wave output makes on a PCM, one virtual for each library
// call, so that a test can make any of them fail or block. AlsaApi itself
// calls the library. (Allocating and freeing parameter records is no call on
// the device, and is not here.)
//
// Only a device's worker thread calls these; a call may block for as long
// as the sound server behind the PCM is stalled.
#pragma once

#include <alsa/asoundlib.h>

namespace quarn::platform {

class AlsaApi {
public:
    virtual ~AlsaApi() = default;
    virtual int open(snd_pcm_t** pcm, const char* name) {
        return snd_pcm_open(pcm, name, SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
    }
    virtual int hwParamsAny(snd_pcm_t* pcm, snd_pcm_hw_params_t* params) {
        return snd_pcm_hw_params_any(pcm, params);
    }
    virtual int hwParamsSetAccess(snd_pcm_t* pcm, snd_pcm_hw_params_t* params,
                                  snd_pcm_access_t access) {
        return snd_pcm_hw_params_set_access(pcm, params, access);
    }
    virtual int hwParamsSetFormat(snd_pcm_t* pcm, snd_pcm_hw_params_t* params,
                                  snd_pcm_format_t format) {
        return snd_pcm_hw_params_set_format(pcm, params, format);
    }
    virtual int hwParamsSetChannels(snd_pcm_t* pcm, snd_pcm_hw_params_t* params,
                                    unsigned channels) {
        return snd_pcm_hw_params_set_channels(pcm, params, channels);
    }
    virtual int hwParamsSetRate(snd_pcm_t* pcm, snd_pcm_hw_params_t* params, unsigned rate) {
        return snd_pcm_hw_params_set_rate(pcm, params, rate, 0);
    }
    virtual int hwParamsSetBufferTimeNear(snd_pcm_t* pcm, snd_pcm_hw_params_t* params,
                                          unsigned* us) {
        int dir = 0;
        return snd_pcm_hw_params_set_buffer_time_near(pcm, params, us, &dir);
    }
    virtual int hwParamsSetPeriodTimeNear(snd_pcm_t* pcm, snd_pcm_hw_params_t* params,
                                          unsigned* us) {
        int dir = 0;
        return snd_pcm_hw_params_set_period_time_near(pcm, params, us, &dir);
    }
    virtual int hwParams(snd_pcm_t* pcm, snd_pcm_hw_params_t* params) {
        return snd_pcm_hw_params(pcm, params);
    }
    virtual int getParams(snd_pcm_t* pcm, snd_pcm_uframes_t* bufferFrames,
                          snd_pcm_uframes_t* periodFrames) {
        return snd_pcm_get_params(pcm, bufferFrames, periodFrames);
    }
    virtual int swParamsCurrent(snd_pcm_t* pcm, snd_pcm_sw_params_t* params) {
        return snd_pcm_sw_params_current(pcm, params);
    }
    virtual int swParamsSetStartThreshold(snd_pcm_t* pcm, snd_pcm_sw_params_t* params,
                                          snd_pcm_uframes_t frames) {
        return snd_pcm_sw_params_set_start_threshold(pcm, params, frames);
    }
    virtual int swParams(snd_pcm_t* pcm, snd_pcm_sw_params_t* params) {
        return snd_pcm_sw_params(pcm, params);
    }
    // -ENXIO from a PCM that takes no channel map.
    virtual int setChmap(snd_pcm_t* pcm, const snd_pcm_chmap_t* map) {
        return snd_pcm_set_chmap(pcm, map);
    }
    virtual snd_pcm_sframes_t writei(snd_pcm_t* pcm, const void* data, snd_pcm_uframes_t frames) {
        return snd_pcm_writei(pcm, data, frames);
    }
    virtual int recover(snd_pcm_t* pcm, int error) { return snd_pcm_recover(pcm, error, 1); }
    virtual int start(snd_pcm_t* pcm) { return snd_pcm_start(pcm); }
    virtual snd_pcm_sframes_t avail(snd_pcm_t* pcm) { return snd_pcm_avail(pcm); }
    // How far the stream's clock is from its last written frame: it moves
    // while a server keeps the stream's time, before the server takes any.
    virtual int delay(snd_pcm_t* pcm, snd_pcm_sframes_t* frames) {
        return snd_pcm_delay(pcm, frames);
    }
    virtual int drop(snd_pcm_t* pcm) { return snd_pcm_drop(pcm); }
    virtual int prepare(snd_pcm_t* pcm) { return snd_pcm_prepare(pcm); }
    // 0 for blocking calls: a drain then waits until the sound server has
    // played what it was given.
    virtual int nonblock(snd_pcm_t* pcm, int nonblock) { return snd_pcm_nonblock(pcm, nonblock); }
    virtual int drain(snd_pcm_t* pcm) { return snd_pcm_drain(pcm); }
    virtual int close(snd_pcm_t* pcm) { return snd_pcm_close(pcm); }
};

}  // namespace quarn::platform
