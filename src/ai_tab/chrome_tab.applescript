-- タルベンコ問題集「AIに聞く」: Google Chrome のタブを前に出す
-- 引数 1 は開く URL、引数 2 はそのホスト。同じホストの https のタブがあれば、
-- そのタブを URL に向けて前に出し、無ければ前面のウィンドウに新しいタブを一つ開く。
-- Chrome が起動していなければ何もしない（起動もしない）。
-- 答え: "focused"（前に出した）、"opened"（新しく開いた）、"notrunning"（起動していない）
on run argv
	set targetUrl to item 1 of argv
	set targetHost to item 2 of argv
	if application id "com.google.Chrome" is not running then return "notrunning"
	tell application id "com.google.Chrome"
		repeat with w in windows
			set tabUrls to URL of every tab of w
			repeat with i from 1 to count of tabUrls
				if my hostOf(item i of tabUrls) is targetHost then
					set URL of tab i of w to targetUrl
					set active tab index of w to i
					try
						if minimized of w then set minimized of w to false
					end try
					set index of w to 1
					activate
					return "focused"
				end if
			end repeat
		end repeat
		if (count of windows) is 0 then
			make new window
			set URL of active tab of front window to targetUrl
		else
			make new tab at end of tabs of front window with properties {URL:targetUrl}
		end if
		activate
		return "opened"
	end tell
end run

on hostOf(u)
	try
		set t to u as text
		if t does not start with "https://" then return ""
		set afterScheme to text 9 thru -1 of t
		set savedDelimiters to AppleScript's text item delimiters
		set AppleScript's text item delimiters to {"/", "?", "#"}
		set h to text item 1 of afterScheme
		set AppleScript's text item delimiters to savedDelimiters
		return h
	on error
		return ""
	end try
end hostOf
