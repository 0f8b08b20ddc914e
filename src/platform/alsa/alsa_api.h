// The ALSA calls the wave output makes, one virtual call each, so that tests
// can make any of them fail or block. AlsaApi itself calls the library.
#pragma once

#include <alsa/asoundlib.h>
#include <algorithm>
#include <cerrno>
#include <vector>

namespace quarn::platform {

class AlsaApi {
public:
    virtual ~AlsaApi() = default;
    virtual int open(snd_pcm_t** pcm, const char* name) {
        return snd_pcm_open(pcm, name, SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
    }
    // Interleaved access, the buffer and period nearest to the times asked for.
    virtual int setParams(snd_pcm_t* pcm, snd_pcm_format_t format, unsigned channels, unsigned rate,
                          unsigned bufferUs, unsigned periodUs) {
        snd_pcm_hw_params_t* params = nullptr;
        if (snd_pcm_hw_params_malloc(&params) < 0) {
            return -ENOMEM;
        }
        int dir = 0;
        int error = snd_pcm_hw_params_any(pcm, params);
        if (error >= 0) {
            error = snd_pcm_hw_params_set_access(pcm, params, SND_PCM_ACCESS_RW_INTERLEAVED);
        }
        if (error >= 0) {
            error = snd_pcm_hw_params_set_format(pcm, params, format);
        }
        if (error >= 0) {
            error = snd_pcm_hw_params_set_channels(pcm, params, channels);
        }
        if (error >= 0) {
            error = snd_pcm_hw_params_set_rate(pcm, params, rate, 0);
        }
        if (error >= 0) {
            error = snd_pcm_hw_params_set_buffer_time_near(pcm, params, &bufferUs, &dir);
        }
        if (error >= 0) {
            error = snd_pcm_hw_params_set_period_time_near(pcm, params, &periodUs, &dir);
        }
        if (error >= 0) {
            error = snd_pcm_hw_params(pcm, params);
        }
        snd_pcm_hw_params_free(params);
        return error < 0 ? error : startWhenFull(pcm);
    }
    // ALSA starts the stream by itself only once its buffer is full; the
    // worker starts it sooner, with its first write.
    virtual int startWhenFull(snd_pcm_t* pcm) {
        snd_pcm_uframes_t bufferFrames = 0;
        snd_pcm_uframes_t periodFrames = 0;
        snd_pcm_sw_params_t* params = nullptr;
        if (snd_pcm_sw_params_malloc(&params) < 0) {
            return -ENOMEM;
        }
        int error = snd_pcm_get_params(pcm, &bufferFrames, &periodFrames);
        if (error >= 0) {
            error = snd_pcm_sw_params_current(pcm, params);
        }
        if (error >= 0) {
            error = snd_pcm_sw_params_set_start_threshold(pcm, params, bufferFrames);
        }
        if (error >= 0) {
            error = snd_pcm_sw_params(pcm, params);
        }
        snd_pcm_sw_params_free(params);
        return error;
    }
    // The speaker of each channel (SND_CHMAP_* positions); -ENXIO from a PCM
    // that takes no channel map.
    virtual int setChannelMap(snd_pcm_t* pcm, const std::vector<unsigned>& positions) {
        std::vector<unsigned> map(positions.size() + 1);  // snd_pcm_chmap_t: count, positions
        map[0] = static_cast<unsigned>(positions.size());
        std::copy(positions.begin(), positions.end(), map.begin() + 1);
        return snd_pcm_set_chmap(pcm, reinterpret_cast<const snd_pcm_chmap_t*>(map.data()));
    }
    virtual snd_pcm_sframes_t writei(snd_pcm_t* pcm, const void* data, snd_pcm_uframes_t frames) {
        return snd_pcm_writei(pcm, data, frames);
    }
    virtual int recover(snd_pcm_t* pcm, int error) { return snd_pcm_recover(pcm, error, 1); }
    virtual int start(snd_pcm_t* pcm) { return snd_pcm_start(pcm); }
    virtual snd_pcm_sframes_t avail(snd_pcm_t* pcm) { return snd_pcm_avail(pcm); }
    virtual int drop(snd_pcm_t* pcm) { return snd_pcm_drop(pcm); }
    virtual int prepare(snd_pcm_t* pcm) { return snd_pcm_prepare(pcm); }
    // 0 for blocking calls: a drain then waits until the sound server has
    // played what it was given.
    virtual int setNonblocking(snd_pcm_t* pcm, int nonblock) {
        return snd_pcm_nonblock(pcm, nonblock);
    }
    virtual int drain(snd_pcm_t* pcm) { return snd_pcm_drain(pcm); }
    virtual int close(snd_pcm_t* pcm) { return snd_pcm_close(pcm); }
};

}  // namespace quarn::platform
