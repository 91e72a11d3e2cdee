<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="zh_CN">
<context>
    <name>k5::ui::NotConnectedView</name>
    <message>
        <source>当前设备未连接，请连接设备后使用！</source>
        <translation>No device connected. Connect the K5 Pro to use the program.</translation>
    </message>
    <message>
        <source>初始化中...</source>
        <translation>Initialising...</translation>
    </message>
    <message>
        <source>设备模式被修改，请重启设备！</source>
        <translation>The device mode has changed. Please restart the device.</translation>
    </message>
    <message>
        <source>设备已连接，但当前用户无权访问。请安装 udev 规则（70-k5-pro.rules），然后重新插拔设备。</source>
        <translation>The K5 Pro is connected, but this user may not access it. Install the udev rule (70-k5-pro.rules), then unplug the unit and plug it in again.</translation>
    </message>
    <message>
        <source>更改固件模式后，需重启声卡才能生效！</source>
        <translation>The new firmware mode takes effect after the sound card restarts.</translation>
    </message>
</context>
<context>
    <name>k5::ui::ViewController</name>
    <message>
        <source>路由需要 PipeWire 或 JACK 音频服务器；声卡自身的控制无需音频服务器。</source>
        <translation>Routing needs the PipeWire or JACK audio server. The interface's own controls work without one.</translation>
    </message>
    <message>
        <source>已查找：%1</source>
        <translation>Looked for: %1</translation>
    </message>
    <message>
        <source>音频服务器未列出此声卡，路由暂不可用。</source>
        <translation>The audio server does not list this interface yet; routing is not available.</translation>
    </message>
    <message>
        <source>缺少环回设备“%1”，路由暂不可用。</source>
        <translation>The loopback device “%1” is missing; routing is not available.</translation>
    </message>
    <message>
        <source>无法创建聚合设备，路由暂不可用。</source>
        <translation>The aggregate device could not be made; routing is not available.</translation>
    </message>
</context>
<context>
    <name>k5::ui::PairNameField</name>
    <message>
        <source>点击为这对通道命名</source>
        <translation>Click to name this channel pair</translation>
    </message>
</context>
<context>
    <name>k5::ui::StatusLine</name>
    <message>
        <source>固件</source>
        <translation>Firmware</translation>
    </message>
    <message>
        <source>采样率</source>
        <translation>Sample rate</translation>
    </message>
    <message>
        <source>序列号</source>
        <translation>Serial</translation>
    </message>
    <message>
        <source>未知</source>
        <translation>unknown</translation>
    </message>
    <message>
        <source>设置未保存</source>
        <translation>Settings not saved</translation>
    </message>
</context>
<context>
    <name>k5::ui::MixerPanel</name>
    <message>
        <source>OTG MAX:已连接</source>
        <translation>OTG MAX:connected</translation>
    </message>
    <message>
        <source>OTG MAX:未连接</source>
        <translation>OTG MAX:not connected</translation>
    </message>
</context>
<context>
    <name>k5::ui::InputQuadrant</name>
    <message>
        <source>硬件输入</source>
        <translation>Hardware inputs</translation>
    </message>
</context>
<context>
    <name>k5::ui::OutputQuadrant</name>
    <message>
        <source>硬件输出</source>
        <translation>Hardware outputs</translation>
    </message>
    <message>
        <source>耳机高电平输出（+4 dBu）</source>
        <translation>Headphone high output level (+4 dBu)</translation>
    </message>
</context>
<context>
    <name>k5::ui::SourceHandle</name>
    <message>
        <source>源 %1</source>
        <translation>Source %1</translation>
    </message>
    <message>
        <source>拖到目标框中建立路由；或按空格键选中，再在目标框上按空格键</source>
        <translation>Drag into a destination box to route it, or press Space here and then Space on a box</translation>
    </message>
</context>
<context>
    <name>k5::ui::SourceStrip</name>
    <message>
        <source>链接：拖动一个声道时带上这对通道的两个声道</source>
        <translation>Link: dragging one channel takes both channels of the pair</translation>
    </message>
    <message>
        <source>打开 DSP 窗口（均衡、压缩、混响）</source>
        <translation>Open the DSP window (EQ, compressor, reverb)</translation>
    </message>
</context>
<context>
    <name>k5::ui::RouteChip</name>
    <message>
        <source>路由 %1</source>
        <translation>Route %1</translation>
    </message>
    <message>
        <source>双击或按 Delete 键删除此路由</source>
        <translation>Double-click or press Delete to remove this route</translation>
    </message>
</context>
<context>
    <name>k5::ui::ChannelBox</name>
    <message>
        <source>把源声道拖到这里建立路由（或选中源后按空格键）</source>
        <translation>Drag a source channel here to route it (or pick a source and press Space)</translation>
    </message>
</context>
<context>
    <name>k5::ui::MiddleArea</name>
    <message>
        <source>方框视图：目标框中的路由标签</source>
        <translation>Box view: routes as chips in destination boxes</translation>
    </message>
    <message>
        <source>矩阵视图：交叉点网格</source>
        <translation>Matrix view: a grid of crosspoints</translation>
    </message>
</context>
<context>
    <name>k5::ui::SoftwareSourceQuadrant</name>
    <message>
        <source>软件播放</source>
        <translation>Software playback</translation>
    </message>
</context>
<context>
    <name>k5::ui::LoopbackDestinationQuadrant</name>
    <message>
        <source>虚拟录制</source>
        <translation>Virtual recording</translation>
    </message>
</context>
<context>
    <name>k5::ui::AppDelegate</name>
    <message>
        <source>显示窗口</source>
        <translation>Show window</translation>
    </message>
    <message>
        <source>K5 Pro 已连接，路由运行中</source>
        <translation>K5 Pro connected, routing on</translation>
    </message>
    <message>
        <source>K5 Pro 已连接，路由不可用</source>
        <translation>K5 Pro connected, routing unavailable</translation>
    </message>
    <message>
        <source>K5 Pro 未连接</source>
        <translation>K5 Pro not connected</translation>
    </message>
    <message>
        <source>K5 Pro 正在初始化</source>
        <translation>K5 Pro initialising</translation>
    </message>
    <message>
        <source>窗口已关闭，音频路由仍在后台运行。再次打开 K5 Pro Controller 可显示窗口；要停止路由，请在“文件”菜单中选择“退出”，或运行 k5ctl quit。</source>
        <translation>The window is closed; audio routing goes on in the background. Open K5 Pro Controller again to show the window; to stop routing, choose Quit in the File menu or run k5ctl quit.</translation>
    </message>
    <message>
        <source>不再提示</source>
        <translation>Don't show this again</translation>
    </message>
    <message>
        <source>登录时显示窗口</source>
        <translation>Show window at login</translation>
    </message>
    <message>
        <source>采样率</source>
        <translation>Sample rate</translation>
    </message>
    <message>
        <source>模式切换</source>
        <translation>Mode switch</translation>
    </message>
    <message>
        <source>设置</source>
        <translation>Settings</translation>
    </message>
    <message>
        <source>文件</source>
        <translation>File</translation>
    </message>
    <message>
        <source>打开…</source>
        <translation>Open…</translation>
    </message>
    <message>
        <source>存储…</source>
        <translation>Save…</translation>
    </message>
    <message>
        <source>退出</source>
        <translation>Quit</translation>
    </message>
    <message>
        <source>DSP模式(44.1K-48K)</source>
        <translation>DSP mode (44.1K-48K)</translation>
    </message>
    <message>
        <source>提示</source>
        <translation>Notice</translation>
    </message>
    <message>
        <source>更改固件模式后，需重启声卡才能生效！</source>
        <translation>The new firmware mode takes effect after the sound card restarts.</translation>
    </message>
    <message>
        <source>打开</source>
        <translation>Open</translation>
    </message>
    <message>
        <source>存储</source>
        <translation>Save</translation>
    </message>
    <message>
        <source>设置文件 (*.zel)</source>
        <translation>Settings files (*.zel)</translation>
    </message>
    <message>
        <source>警告</source>
        <translation>Warning</translation>
    </message>
    <message>
        <source>导入的文件设备与当前设备型号不符！</source>
        <translation>The file was made for another device model.</translation>
    </message>
    <message>
        <source>文件已损坏或不是设置文件！</source>
        <translation>The file is damaged or is not a settings file.</translation>
    </message>
    <message>
        <source>设置文件“%1”未能存储。</source>
        <translation>The settings file “%1” could not be saved.</translation>
    </message>
    <message>
        <source>确定</source>
        <translation>OK</translation>
    </message>
</context>
<context>
    <name>QObject</name>
    <message>
        <source>确认</source>
        <translation>OK</translation>
    </message>
</context>
<context>
    <name>k5::ui::PresetDialogs</name>
    <message>
        <source>默认配置</source>
        <translation>Default</translation>
    </message>
    <message>
        <source>删除文件</source>
        <translation>Delete file</translation>
    </message>
    <message>
        <source>确定要删除%1吗？</source>
        <translation>Do you really want to delete %1?</translation>
    </message>
    <message>
        <source>删除</source>
        <translation>Delete</translation>
    </message>
    <message>
        <source>取消</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>重命名</source>
        <translation>Rename</translation>
    </message>
    <message>
        <source>确定</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>导出</source>
        <translation>Export preset</translation>
    </message>
    <message>
        <source>导入</source>
        <translation>Import preset</translation>
    </message>
</context>
<context>
    <name>k5::ui::PresetListRow</name>
    <message>
        <source>复制</source>
        <translation>Copy</translation>
    </message>
    <message>
        <source>删除</source>
        <translation>Delete</translation>
    </message>
    <message>
        <source>重命名</source>
        <translation>Rename</translation>
    </message>
</context>
<context>
    <name>k5::ui::OutputStageView</name>
    <message>
        <source>导入</source>
        <translation>Import preset</translation>
    </message>
    <message>
        <source>导出</source>
        <translation>Export preset</translation>
    </message>
    <message>
        <source>保存</source>
        <translation>Save to device</translation>
    </message>
    <message>
        <source>预设</source>
        <translation>Preset</translation>
    </message>
</context>
</TS>
