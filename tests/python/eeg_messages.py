"""Device messages of the EEG cap built with the independent protobuf classes."""
import frames


class Device:
    """Builds the frames a cap sends, with the protobuf classes of the test oracle."""

    def __init__(self, pb):
        self.pb = pb
        self.seq = 0

    def eeg_data(self, blocks, first_seq=None, lead_off_chip=0, config=None, skip=()):
        """A MainApp with up to four samples (sample_n left out when n-1 is in skip)."""
        m = self.pb.MainApp(msg_id=1)
        if first_seq is None:
            first_seq = self.seq
        samples = [m.eeg.data.sample_1, m.eeg.data.sample_2, m.eeg.data.sample_3, m.eeg.data.sample_4]
        for i, block in enumerate(blocks):
            if i in skip:
                continue
            samples[i].timestamp = (first_seq + i) & 0xFFFFFFFF
            samples[i].data = block
        self.seq = (first_seq + len(blocks)) & 0xFFFFFFFF
        if lead_off_chip:
            m.eeg.data.lead_off_chip = lead_off_chip
        if config is not None:
            m.eeg.config.freq, m.eeg.config.gain, m.eeg.config.source = config
        return frames.frame(m.SerializeToString())

    def config(self, freq, gain, source):
        m = self.pb.MainApp(msg_id=2)
        m.eeg.config.freq, m.eeg.config.gain, m.eeg.config.source = freq, gain, source
        return frames.frame(m.SerializeToString())

    def imu(self, timestamp, accel=None, gyro=None, mag=None, with_eeg=False):
        m = self.pb.MainApp(msg_id=3)
        m.imu.data.timestamp = timestamp
        for name, xyz in (("accel", accel), ("gyro", gyro), ("mag", mag)):
            if xyz is not None:
                v = getattr(m.imu.data, name)
                v.cord_x, v.cord_y, v.cord_z = xyz
        if with_eeg:
            m.eeg.data.sample_1.timestamp = 77
            m.eeg.data.sample_1.data = bytes(108)
        return frames.frame(m.SerializeToString())

    def ble_reply(self, msg_id):
        return frames.frame(self.pb.BleApp(msg_id=msg_id).SerializeToString(), src=frames.BLE)

    def app_to_mcu(self, msg_id):
        return frames.frame(self.pb.AppMain(msg_id=msg_id).SerializeToString(), src=frames.APP, dst=frames.MCU)
